// User-space cost of one channel update: pca_setpwm through the bus library
// (libwpi-i2c) and libi2c down to the I2C_SMBUS ioctl, which a counting stub
// here takes instead of the kernel. Against the floor: a hand-written loop
// that computes the same four register addresses and values and makes the
// same four wiringPiI2CWriteReg8 calls.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "floor.h"
#include "pca9685.h"

namespace {
std::uint64_t transfers = 0;
}

// Interposes on libi2c's call into the kernel: the system call is where the
// program's own work ends.
extern "C" int ioctl(int, unsigned long, ...) noexcept
{
    benchmark::ClobberMemory();
    ++transfers;
    return 0;
}

static void BM_pca_setpwm(benchmark::State &state)
{
    i2c_Fd = 3;
    std::uint32_t off = 0;
    for (auto _ : state) {
        pca_setpwm(6, 0, off);
        off = (off + 1) & 0xFFF;
    }
    state.counters["transfers/update"] = benchmark::Counter(static_cast<double>(transfers) / state.iterations());
    transfers = 0;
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
    state.counters["transfers/update"] = benchmark::Counter(static_cast<double>(transfers) / state.iterations());
    transfers = 0;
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
