// Several boards on one bus, as people wire them: what programs this
// project did not write see of them (i2c-tools, Python's smbus2), a user's
// program driving boards whose oscillators differ (judged by sigrok's pwm
// decoder and by the check), and a bus of 62 boards, 992 channels, run,
// traced, plotted, exported and judged. Expectations come from the
// datasheet: the all-call address 0x70 answered at power-on (ALLCALL set,
// ALLCALLADR E0h), SUBADR1 71h once SUB1 is set, and a period of
// 4096 * (PRE_SCALE + 1) counts of the chip's own oscillator.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

const std::string BOARDS = std::string(SOURCE_DIR) + "/examples/boards.py";

std::string hex(unsigned a)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", a);
    return text;
}

// The row of i2cdetect's table that begins with `prefix` ("40:").
std::string row(const std::string &table, const std::string &prefix)
{
    const std::size_t at = table.find("\n" + prefix);
    return at == std::string::npos ? "" : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

TEST(SeveralChips, ProgramsOfOthersFindEveryBoardAndItsSubAddresses)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own i2c-tools and Python do not load the armhf shim";
    // Three boards; the one at 0x41 told to answer SUBADR1 as well (MODE1
    // SUB1, with SLEEP and ALLCALL as at power-on). Python reads each
    // board's MODE1, and PRE_SCALE through the all-call address after
    // writing it to one board alone: the AND of 0x79 and 0x1e twice.
    const std::string python = "from smbus2 import SMBus\n"
                               "with SMBus(1) as b:\n"
                               "    print(' '.join('%02x' % b.read_byte_data(a, 0) for a in (0x40, 0x41, 0x7f)))\n"
                               "    b.write_byte_data(0x40, 0xfe, 0x79)\n"
                               "    print('%02x' % b.read_byte_data(0x70, 0xfe))\n"
                               "    print('%02x' % b.read_byte_data(0x71, 0xfe))\n";
    const Outcome r = e2e::run(
        target(), {.env = {{"VPCA9685_CHIPS", "0x7f 0x40 0x41"}},
                   .args = {"-c", "/usr/sbin/i2cset -y 1 0x41 0x00 0x19 && /usr/sbin/i2cdetect -y -a 1 && /usr/bin/python3 -c \"" +
                                      python + "\""},
                   .command = "/bin/sh"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(row(r.out, "40:"), "40: 40 41 -- -- -- -- -- -- -- -- -- -- -- -- -- -- ") << r.out;
    EXPECT_EQ(row(r.out, "70:"), "70: 70 71 -- -- -- -- -- -- -- -- -- -- -- -- -- 7f ") << r.out;
    EXPECT_NE(r.out.find("\n11 19 11\n18\n1e\n"), std::string::npos) << r.out;
}

// The same counts on two boards: 205 counts of a 50 Hz period (PRE_SCALE
// 121, 4096 * 122 counts of the oscillator) are 1000.4 us at 25 MHz and
// 961.9 us at 26 MHz.
TEST(SeveralChips, BoardsWhoseOscillatorsDifferGiveTheSameCountsDifferentPulses)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own Python does not load the armhf shim";
    const std::string dir = e2e::scratch_dir();
    const Outcome run = e2e::run(target(), {.env = {{"VPCA9685_CHIPS", "0x40 0x41,osc=26e6"},
                                                    {"VPCA9685_TRACE", dir + "/trace"},
                                                    {"VPCA9685_PACED", "0"}},
                                            .args = {BOARDS, "0x40", "0x41"},
                                            .command = "/usr/bin/python3"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Outcome vcd = e2e::run(target(), {.virtual_controller = false,
                                            .tool = "pca9685-vcd",
                                            .args = {dir + "/trace", dir + "/two.vcd", "--channels", "0"}});
    ASSERT_EQ(vcd.exit_status, 0) << vcd.err;
    const struct {
        const char *pin;
        double oscillator_hz;
    } boards[] = {{"LED0_0x40", 25e6}, {"LED0_0x41", 26e6}};
    for (const auto &b : boards) {
        SCOPED_TRACE(b.pin);
        const double period_us = 4096.0 * 122 / b.oscillator_hz * 1e6;
        // sigrok's timing decoder: the time from each edge to the next,
        // high then low, from the first rising edge on.
        const std::vector<std::string> lines =
            sigrok("-I vcd -i " + dir + "/two.vcd -P timing:data=" + b.pin + " -A timing=time");
        std::vector<double> us;
        for (const std::string &l : lines) {
            const std::size_t at = l.find(": ");
            if (at == std::string::npos)
                continue;
            const double v = std::strtod(l.c_str() + at + 2, nullptr);
            us.push_back(l.find(" ms") != std::string::npos ? v * 1e3 : v);
        }
        ASSERT_GE(us.size(), 4u);
        for (std::size_t i = 0; i + 1 < us.size() - 1; i += 2) {
            EXPECT_NEAR(us[i], 205 / 4096.0 * period_us, 1.0) << "pulse " << i / 2;  // sigrok gives ms to 3 places
            EXPECT_NEAR(us[i] + us[i + 1], period_us, 1.0) << "period " << i / 2;
        }
        // Its pwm decoder: the same duty on both, each board's own period
        // (to the 0.1 ms it prints).
        for (const std::string &l : sigrok("-I vcd -i " + dir + "/two.vcd -P pwm:data=" + b.pin + " -A pwm=duty-cycle:period")) {
            const std::size_t at = l.find(": ");
            if (at == std::string::npos)
                continue;
            const double v = std::strtod(l.c_str() + at + 2, nullptr);
            if (l.find('%') != std::string::npos)
                EXPECT_NEAR(v, 100.0 * 205 / 4096, 0.01) << l;
            else
                EXPECT_NEAR(v, period_us / 1000, 0.05) << l;
        }
    }
    // The check, at each chip's own oscillator: 0x40 keeps to 990-1010 us,
    // 0x41 does not, and says which chip.
    const Outcome judged = e2e::run(target(), {.virtual_controller = false,
                                               .tool = "pca9685-check",
                                               .args = {dir + "/trace", "--servo", "0:990-1010"}});
    EXPECT_EQ(judged.exit_status, 1) << judged.out << judged.err;
    EXPECT_NE(judged.out.find("0x41 LED0 "), std::string::npos) << judged.out;
    EXPECT_EQ(judged.out.find("0x40 LED0 "), std::string::npos) << judged.out;
    EXPECT_NE(judged.out.find("961.9 us"), std::string::npos) << judged.out;
    const Outcome one = e2e::run(target(), {.virtual_controller = false,
                                            .tool = "pca9685-check",
                                            .args = {dir + "/trace", "--chip", "0x40", "--servo", "0:990-1010"}});
    EXPECT_EQ(one.exit_status, 0) << one.out << one.err;
}

// 62 boards: every address A5-A0 select but the all-call's 0x70 and 0x7f.
TEST(SeveralChips, ABusOf62BoardsIsRunTracedPlottedExportedAndJudged)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own Python does not load the armhf shim";
    const std::string dir = e2e::scratch_dir();
    std::string chips;
    std::vector<std::string> args = {BOARDS};
    for (unsigned a = 0x40; a < 0x7F; ++a)
        if (a != 0x70) {
            chips += (chips.empty() ? "" : " ") + hex(a);
            args.push_back(hex(a));
        }
    ASSERT_EQ(args.size(), 63u);
    const Outcome run = e2e::run(target(), {.env = {{"VPCA9685_CHIPS", chips},
                                                    {"VPCA9685_TRACE", dir + "/trace"},
                                                    {"VPCA9685_SUMMARY", dir + "/summary"},
                                                    {"VPCA9685_PACED", "0"}},
                                            .args = args,
                                            .command = "/usr/bin/python3"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string trace = e2e::read_file(dir + "/trace");
    EXPECT_EQ(count(trace, " chip=0x"), 62u);
    EXPECT_EQ(count(trace, " I ok 6 w"), 62u * 16) << "one block write a channel";
    EXPECT_EQ(count(e2e::read_file(dir + "/summary"), "\nchip at 0x"), 62u);

    const Outcome plot = e2e::run(target(), {.virtual_controller = false,
                                             .tool = "pca9685-plot",
                                             .args = {dir + "/trace", dir + "/plot.svg"}});
    ASSERT_EQ(plot.exit_status, 0) << plot.err;
    const std::string svg = e2e::read_file(dir + "/plot.svg");
    EXPECT_EQ(count(svg, ">PCA9685 at 0x"), 62u);
    EXPECT_EQ(count(svg, "<polygon"), 992u);

    const Outcome vcd =
        e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd", .args = {dir + "/trace", dir + "/all.vcd"}});
    ASSERT_EQ(vcd.exit_status, 0) << vcd.err;
    const std::string dump = e2e::read_file(dir + "/all.vcd");
    EXPECT_EQ(count(dump, "$scope module pca9685_0x"), 62u);
    EXPECT_EQ(count(dump, "$var wire 1 "), 992u);
    long long last_time = -1;
    bool in_order = true;
    for (std::size_t at = dump.find("\n#"); at != std::string::npos; at = dump.find("\n#", at + 1)) {
        const long long t = std::atoll(dump.c_str() + at + 2);
        in_order = in_order && t >= last_time;
        last_time = t;
    }
    EXPECT_TRUE(in_order) << "one time order for every chip's edges";
    // The last board alone: its channel 15 pulses 295 counts, its
    // channel 0 205.
    const Outcome last = e2e::run(target(), {.virtual_controller = false,
                                             .tool = "pca9685-vcd",
                                             .args = {dir + "/trace", dir + "/last.vcd", "--chip", "0x7e"}});
    ASSERT_EQ(last.exit_status, 0) << last.err;
    const auto measured = pwm_counts(dir + "/last.vcd", {"LED15_0x7e", "LED0_0x7e"});
    ASSERT_FALSE(measured.at("LED15_0x7e").empty());
    EXPECT_NEAR(measured.at("LED15_0x7e").front(), 295, 1);
    EXPECT_NEAR(measured.at("LED0_0x7e").front(), 205, 1);

    // Every channel of every board within 1-1.5 ms, and its pulses ended
    // by the full-off before SLEEP.
    const Outcome judged = e2e::run(target(), {.virtual_controller = false,
                                               .tool = "pca9685-check",
                                               .args = {dir + "/trace", "--servo", "0-15:1000-1500", "--no-cut",
                                                        "--end", "0-15:off", "--json"}});
    EXPECT_EQ(judged.exit_status, 0) << judged.out << judged.err;
    EXPECT_EQ(count(judged.out, "{\"address\": "), 62u);
    EXPECT_NE(judged.out.find("], \"holds\": true, \"rules\": ["), std::string::npos) << "the verdict's own holds";
}

}  // namespace
