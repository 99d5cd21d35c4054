// User-space cost of one channel update: pca_setpwm through the bus library
// (libwpi-i2c) and libi2c down to the I2C_SMBUS ioctl, which the kernel stub
// takes and counts. Against the floor: a hand-written loop
// that computes the same four register addresses and values and makes the
// same four wiringPiI2CWriteReg8 calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "floor.h"
#include "kernel_stub.h"
#include "src/pca9685.h"

namespace {
std::uint64_t transfers() { return kernel_stub::counts.writes; }
}  // namespace

static void BM_pca_setpwm(benchmark::State &state)
{
    i2c_Fd = 3;
    std::uint32_t off = 0;
    for (auto _ : state) {
        pca_setpwm(6, 0, off);
        off = (off + 1) & 0xFFF;
    }
    state.counters["transfers/update"] = benchmark::Counter(static_cast<double>(transfers()) / state.iterations());
    kernel_stub::counts = {};
}
BENCHMARK(BM_pca_setpwm);

// The floor, with the channel opaque as pca_setpwm's argument is.
static void BM_floor(benchmark::State &state)
{
    i2c_Fd = 3;
    std::uint32_t off = 0;
    for (auto _ : state) {
        unsigned channel = 6;
        benchmark::DoNotOptimize(channel);
        floor_channel_update(channel, off);
        off = (off + 1) & 0xFFF;
    }
    state.counters["transfers/update"] = benchmark::Counter(static_cast<double>(transfers()) / state.iterations());
    kernel_stub::counts = {};
}
BENCHMARK(BM_floor);

// Keeps each benchmark's time per update, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : true)
                ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double ratio() const
    {
        const auto a = ns_.find("BM_pca_setpwm"), b = ns_.find("BM_floor");
        return a == ns_.end() || b == ns_.end() || b->second <= 0 ? 0 : a->second / b->second;
    }

private:
    std::map<std::string, double> ns_;
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("channel update: pca_setpwm / floor = %.3fx (goal: within 1.10x)\n", reporter.ratio());
    benchmark::Shutdown();
    return 0;
}
