// What the bus allows: the exerciser's own start-up and passes, run against
// the virtual controller's timing and device model, give per bus clock
//  - the time on the wire of one pass, byte-wise as the program writes, and
//    as it would be with one auto-increment block write per channel update
//    (computed, not something the program does);
//  - the PWM periods in one pass that start while a channel's off-count is
//    half-written: the controller takes each register at the STOP that ends
//    its transaction and a period runs with the counts latched at its start,
//    so between the STOPs of LEDn_OFF_L and LEDn_OFF_H a period can start
//    on the new low byte and the old high byte (767 -> 768 passes through 512).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "bus.h"
#include "exercise.h"
#include "pca9685.h"
#include "pca9685_registers.h"
#include "wiringpi.h"

namespace {

struct Window {
    vpca::BusTime from, to;
};

struct Recorder {
    vpca::Bus bus;
    vpca::BusTime outputs_since = -1;  // when the PWM counter (re)started
    std::uint64_t writes = 0;
    // A channel update in progress: its off-count after the low byte.
    int channel = -1;
    unsigned before = 0, half = 0;
    vpca::BusTime half_at = 0;
    std::vector<Window> half_written;

    explicit Recorder(unsigned scl) : bus(scl, {}, {}) {}
};

Recorder *recorder = nullptr;

bool is_off_l(int reg) { return reg >= LED_N_OFF_L(0) && reg <= LED_N_OFF_L(15) && (reg - LED_N_OFF_L(0)) % 4 == 0; }

}  // namespace

extern "C" int wiringPiSetup(void) { return 0; }
extern "C" int wiringPiI2CSetup(int) { return 3; }
extern "C" void delay(unsigned int ms) { recorder->bus.idle(static_cast<vpca::BusTime>(ms) * 1000000); }
extern "C" int wiringPiI2CReadReg8(int, int reg)
{
    return recorder->bus.read_byte_data(0x7F, static_cast<std::uint8_t>(reg));
}
extern "C" int wiringPiI2CWriteReg8(int, int reg, int value)
{
    Recorder &r = *recorder;
    ++r.writes;
    const vpca::Outputs was = r.bus.device().outputs(r.bus.now());
    int ch = -1;  // the channel whose off-count this write changes
    if (is_off_l(reg))
        ch = (reg - LED_N_OFF_L(0)) / 4;
    else if (r.channel >= 0 && reg == LED_N_OFF_H(static_cast<unsigned>(r.channel)))
        ch = r.channel;
    const unsigned before = ch >= 0 ? r.bus.device().channel(static_cast<unsigned>(ch)).high_counts : 0;
    const int rc = r.bus.write_byte_data(0x7F, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
    if (was != vpca::Outputs::Running && r.bus.device().outputs(r.bus.now()) == vpca::Outputs::Running)
        r.outputs_since = r.bus.now();
    if (is_off_l(reg)) {
        r.channel = ch;
        r.before = before;
        r.half = r.bus.device().channel(static_cast<unsigned>(ch)).high_counts;
        r.half_at = r.bus.now();
    } else if (ch >= 0 && ch == r.channel) {
        const unsigned after = r.bus.device().channel(static_cast<unsigned>(ch)).high_counts;
        if (r.half != r.before && r.half != after)
            r.half_written.push_back({r.half_at, r.bus.now()});
        r.channel = -1;
    }
    return rc;
}

namespace {

struct Pass {
    std::uint64_t writes;
    vpca::BusTime time;
    std::size_t half_written_updates;
    std::uint64_t periods_started_half_written;
};

// Runs start-up, then `passes` passes; returns the last one's figures.
Pass measure(unsigned scl, int passes)
{
    Recorder r(scl);
    recorder = &r;
    exercise_startup();
    // The oscillator may still be starting when the pattern begins.
    if (r.outputs_since < 0)
        r.outputs_since = r.bus.now();
    Pass p{};
    for (int i = 0; i < passes; ++i) {
        const std::uint64_t w0 = r.writes;
        const vpca::BusTime t0 = r.bus.now();
        r.half_written.clear();
        exercise_pass();
        p.writes = r.writes - w0;
        p.time = r.bus.now() - t0;
    }
    const double period_ns = r.bus.device().period_us() * 1000;
    p.half_written_updates = r.half_written.size();
    for (const Window &w : r.half_written) {
        // Period starts k * period after the counter started, in [from, to).
        const auto first = static_cast<std::int64_t>((w.from - r.outputs_since + period_ns - 1) / period_ns);
        const auto last = static_cast<std::int64_t>((w.to - r.outputs_since - 1) / period_ns);
        if (last >= first)
            p.periods_started_half_written += static_cast<std::uint64_t>(last - first + 1);
    }
    recorder = nullptr;
    return p;
}

}  // namespace

int main()
{
    const unsigned clocks[] = {100000, 400000, 1000000};
    std::printf("%-8s %10s %10s %12s %14s %14s %10s %12s\n", "SCL", "write", "read", "pass", "block update",
                "pass (block)", "saving", "half-written");
    std::printf("%-8s %10s %10s %12s %14s %14s %10s %12s\n", "", "(27 clk)", "(36 clk)", "(byte-wise)",
                "(1 + 4 bytes)", "", "", "periods");
    for (unsigned scl : clocks) {
        const vpca::SmbusTiming t(scl);
        const Pass steady = measure(scl, 2);  // the second pass: sweeps jump back from 3378 to 675
        const std::uint64_t updates = steady.writes / 4;
        const double block_pass = static_cast<double>(updates) * t.block_write(4) / 1e9;
        std::printf("%-8s %8.2fus %8.2fus %10.3f s %12.2fus %12.3f s %9.1f%% %12" PRIu64 "\n",
                    scl == 1000000 ? "1 MHz" : (std::to_string(scl / 1000) + " kHz").c_str(), t.write_byte_data() / 1e3,
                    t.read_byte_data() / 1e3, steady.time / 1e9, t.block_write(4) / 1e3, block_pass,
                    100.0 * (1 - block_pass / (steady.time / 1e9)), steady.periods_started_half_written);
    }
    const Pass first = measure(100000, 1), second = measure(100000, 2);
    std::printf("one pass: %" PRIu64 " register writes (%" PRIu64 " channel updates); "
                "updates that pass through a half-written off-count: %zu in the first pass, %zu in later ones\n",
                second.writes, second.writes / 4, first.half_written_updates, second.half_written_updates);
    std::printf("a block write latches all four registers at one STOP: no half-written counts\n");
    return 0;
}
