// pca9685-vcd judged by sigrok's decoders: its i2c decoder reads back the
// trace's transactions off SCL and SDA, each phase at least UM10204's
// minimum; its pwm decoder measures the duty cycles the trace implies on
// the outputs; and the requests the export refuses.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

std::string hex2(unsigned v)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

// Where a failed transaction is not acknowledged.
enum class Nack { AtTheAddress, AtTheLastByte };

// What an I2C decoder must read on the wire for each transfer of a trace,
// from the SMBus protocol: byte data write, and byte data read with its
// repeated START; the master NACKs the byte it reads.
std::vector<std::string> expected_i2c(const std::vector<model::trace::Event> &events, Nack nack)
{
    std::vector<std::string> a;
    for (const model::trace::Event &e : events) {
        const auto b = model::trace::byte_data(e);
        if (!b)
            continue;
        const bool ok = e.result == model::trace::Result::Ok;
        const std::string addr = hex2(b->address);
        a.insert(a.end(), {"Start", "Write", "Address write: " + addr});
        if (!ok && nack == Nack::AtTheAddress) {
            a.insert(a.end(), {"NACK", "Stop"});
            continue;
        }
        a.insert(a.end(), {"ACK", "Data write: " + hex2(b->reg), "ACK"});
        if (!b->read) {
            a.insert(a.end(), {"Data write: " + hex2(b->value), ok ? "ACK" : "NACK", "Stop"});
            continue;
        }
        a.insert(a.end(), {"Start repeat", "Read", "Address read: " + addr});
        if (ok)
            a.insert(a.end(), {"ACK", "Data read: " + hex2(b->value), "NACK", "Stop"});
        else
            a.insert(a.end(), {"NACK", "Stop"});
    }
    return a;
}

std::vector<std::string> without_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

// The edges of a bus waveform (SCL "!", SDA "\"") measured against
// UM10204 table 10's minima for the speed mode: each SCL low and high
// phase, each START's hold, each repeated START's set-up, each STOP's
// set-up and the bus free time after it. What falls short, one line each.
std::vector<std::string> bus_timing_shortfalls(const std::string &vcd_path, unsigned scl_hz)
{
    struct Minima {
        long long low, high, hd_sta, su_sta, su_sto, buf;
    };
    const Minima m = scl_hz <= 100000   ? Minima{4700, 4000, 4000, 4700, 4000, 4700}
                     : scl_hz <= 400000 ? Minima{1300, 600, 600, 600, 600, 1300}
                                        : Minima{500, 260, 260, 260, 260, 500};
    std::vector<std::string> short_of;
    const auto check = [&](const char *what, long long ns, long long minimum, long long at) {
        if (ns < minimum)
            short_of.push_back(std::string(what) + " " + std::to_string(ns) + " ns at " + std::to_string(at));
    };
    const std::string text = e2e::read_file(vcd_path);
    const long long tick = timescale_ns(text);
    std::istringstream in(text);
    std::string line;
    long long now = 0, scl_rose = -1, scl_fell = -1, stop_at = -1, start_at = -1;
    int scl = 1, sda = 1;
    bool started = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '#') {
            now = std::atoll(line.c_str() + 1) * tick;
            continue;
        }
        if (line.size() != 2 || (line[0] != '0' && line[0] != '1'))
            continue;
        const int level = line[0] - '0';
        if (line[1] == '!') {
            if (level == scl)
                continue;
            scl = level;
            if (level == 0) {
                if (scl_rose >= 0 && started && start_at < scl_rose)
                    check("tHIGH", now - scl_rose, m.high, now);
                if (start_at >= 0 && start_at > scl_rose)
                    check("tHD;STA", now - start_at, m.hd_sta, now);
                scl_fell = now;
            } else {
                if (scl_fell >= 0 && started)
                    check("tLOW", now - scl_fell, m.low, now);
                scl_rose = now;
            }
        } else if (line[1] == '"') {
            if (level == sda)
                continue;
            sda = level;
            if (scl == 1 && level == 0) {  // a START, or a repeated one
                if (started)
                    check("tSU;STA", now - scl_rose, m.su_sta, now);
                else if (stop_at >= 0)
                    check("tBUF", now - stop_at, m.buf, now);
                started = true;
                start_at = now;
            } else if (scl == 1 && level == 1) {  // a STOP
                check("tSU;STO", now - scl_rose, m.su_sto, now);
                started = false;
                stop_at = now;
            }
        }
    }
    return short_of;
}

TEST(Waveforms, SigrokReadsTheTracesTransactionsOffTheBus)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        Nack nack;
    } cases[] = {
        {"start-up and the first channel updates at 100 kHz", {{"VPCA9685_STOP_AFTER", "22"}}, Nack::AtTheLastByte},
        {"the same at 1 MHz", {{"VPCA9685_STOP_AFTER", "22"}, {"VPCA9685_BUS_HZ", "1000000"}}, Nack::AtTheLastByte},
        {"at 400 kHz, every fourth transfer lost", {{"VPCA9685_FAIL_EVERY", "4"}, {"VPCA9685_BUS_HZ", "400000"}},
         Nack::AtTheLastByte},
        {"every read failing", {{"VPCA9685_FAIL_READS", "1"}}, Nack::AtTheLastByte},
        {"nothing at the address", {{"VPCA9685_NO_DEVICE", "1"}}, Nack::AtTheAddress},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result run = run_virtual(c.env);
        write_file(dir + "/trace", run.trace);
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                              .args = {dir + "/trace", dir + "/bus.vcd", "--bus"}});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const auto decoded = without_prefix(
            sigrok("-I vcd -i " + dir + "/bus.vcd -P i2c:scl=SCL:sda=SDA -A i2c=addr-data"), "i2c-1: ");
        const auto expected = expected_i2c(trace_events(run.trace), c.nack);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(decoded, expected);
        const auto hz = c.env.count("VPCA9685_BUS_HZ") ? std::stoul(c.env.at("VPCA9685_BUS_HZ")) : 100000ul;
        const auto shortfalls = bus_timing_shortfalls(dir + "/bus.vcd", static_cast<unsigned>(hz));
        EXPECT_TRUE(shortfalls.empty()) << shortfalls.size() << " below UM10204's minima, the first: " << shortfalls[0];
    }
}


TEST(Waveforms, SigrokMeasuresTheDutyCyclesTheTraceImplies)
{
    namespace trace = model::trace;
    const std::string dir = e2e::scratch_dir();
    const Result run =
        run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(startup_transfers() + 2 * pass_transfers())}});
    ASSERT_EQ(run.outcome.exit_status, 0);
    write_file(dir + "/trace", run.trace);
    const auto events = trace_events(run.trace);

    // From the trace: each channel's off-counts as whole updates wrote them,
    // and the counts it held between the STOPs of OFF_L and OFF_H.
    std::map<unsigned, std::set<unsigned>> whole, half;
    std::array<unsigned, 16> off{};
    std::array<model::BusTime, 16> sweep_start{};
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const trace::Event &e = events[i];
        const auto b = trace::byte_data(e), next = trace::byte_data(events[i + 1]);
        if (!b || b->read || !next || b->reg < 0x06 || b->reg > 0x45 || (b->reg - 0x06) % 4 != 2)
            continue;
        const unsigned n = (b->reg - 0x06) / 4;
        const unsigned middle = (off[n] & 0xF00) | b->value, after = (next->value & 0x0F) << 8 | b->value;
        if (middle != off[n] && middle != after)
            half[n].insert(middle);
        whole[n].insert(after);
        if (after == 675 && e.at > 92e9 && !sweep_start[n])
            sweep_start[n] = e.at;  // this channel's sweep in the second pass
        off[n] = after;
    }
    ASSERT_NE(sweep_start[6], 0);
    ASSERT_NE(sweep_start[11], 0);
    const auto seconds = [](model::BusTime t) { return std::to_string(t / 1e9); };
    // The six sweeps of the second pass, 100 ms past their end.
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/trace", dir + "/sweeps.vcd", "--channels", "0,1,6-12",
                                                   "--from", seconds(sweep_start[6]),
                                                   "--to", seconds(sweep_start[11] + 3100000000)}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> pins = {"LED0", "LED1", "LED6", "LED7", "LED8", "LED9", "LED10", "LED11", "LED12"};
    auto measured = pwm_counts(dir + "/sweeps.vcd", pins);

    // Held all along: 4095 and 1 of 4096.
    for (const auto &[pin, count] : {std::pair{"LED0", 4095.0}, std::pair{"LED1", 1.0}}) {
        ASSERT_FALSE(measured[pin].empty()) << pin;
        for (double c : measured[pin])
            ASSERT_NEAR(c, count, 0.01) << pin;
    }
    // Never written: full-off, a line that never rises.
    EXPECT_TRUE(measured["LED12"].empty());
    // The sweeps: every period on a count the trace wrote, or on a
    // half-written one; at least one such wrong period in six sweeps.
    std::size_t wrong = 0;
    for (unsigned n = 6; n <= 11; ++n) {
        const std::string pin = "LED" + std::to_string(n);
        ASSERT_GT(measured[pin].size(), 900u) << pin;
        for (double c : measured[pin]) {
            const auto count = static_cast<unsigned>(std::lround(c));
            ASSERT_NEAR(c, count, 0.01) << pin;
            const bool written = whole[n].count(count) != 0, halfway = half[n].count(count) != 0 && !written;
            EXPECT_TRUE(written || halfway) << pin << " ran a period on " << count;
            wrong += halfway;
        }
    }
    EXPECT_GT(wrong, 0u) << "a period that starts on a half-written count shows on the pin";

    // A ramp channel: LED2 through phase 8 of the first pass, 0 up to 4094.
    model::BusTime ramp = 0;
    for (const trace::Event &e : events)
        if (const auto b = trace::byte_data(e); b && !b->read && b->reg == 0x08 && b->value == 0xFF && !ramp)
            ramp = e.at;  // the companion, LED0 <- 4095: the ramps begin
    const Outcome rr = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                           .args = {dir + "/trace", dir + "/ramp.vcd", "--channels", "2",
                                                    "--from", seconds(ramp), "--to", seconds(ramp + 2000000000)}});
    ASSERT_EQ(rr.exit_status, 0) << rr.err;
    const auto ramped = pwm_counts(dir + "/ramp.vcd", {"LED2"})["LED2"];
    ASSERT_GT(ramped.size(), 500u);
    for (std::size_t i = 0; i < ramped.size(); ++i) {
        const auto count = static_cast<unsigned>(std::lround(ramped[i]));
        EXPECT_TRUE(whole[2].count(count) || half[2].count(count)) << count;
        if (i > 0 && !half[2].count(count)) {
            EXPECT_GE(ramped[i], ramped[i - 1] - 0.01) << "ramping up";
        }
    }

    // Full-on, and INVRT: a chip driven by hand. Prescale 19 while asleep,
    // awake; LED3 full-on, LED4 at 1024 of 4096; then MODE2 INVRT turns both
    // over.
    const auto w = write_line;  // to the chip at 0x7f
    write_file(dir + "/by-hand", trace::header_line({}) + w(283400, 0xFE, 19) + w(566800, 0x00, 0x00) +
                                     w(850200, 0x13, 0x10) + w(900000, 0x15, 0x00) + w(1133600, 0x18, 0x00) + w(1417000, 0x19, 0x04) +
                                     w(200000000, 0x01, 0x14) +
                                     trace::event_line({.at = 400000000, .kind = trace::Kind::Delay, .ns = 200000000}));
    const Outcome h = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/by-hand", dir + "/by-hand.vcd", "--channels", "3,4",
                                                   "--timescale", "1ns"}});
    ASSERT_EQ(h.exit_status, 0) << h.err;
    const auto by_hand = pwm_counts(dir + "/by-hand.vcd", {"LED3", "LED4"});
    EXPECT_TRUE(by_hand.count("LED3") == 0 || by_hand.at("LED3").empty()) << "full-on: no edge in a period";
    const std::string vcd_text = e2e::read_file(dir + "/by-hand.vcd");
    // LED3 is "!": high from the first period on, low once inverted.
    EXPECT_NE(vcd_text.find("\n1!\n"), std::string::npos);
    // Awake at 557.8 us (the MODE1 byte's ACK, the STOP's 9 us before the
    // transfer's end), the oscillator up 500 us later with LED3 out of
    // full-off: the counter starts; periods of 20 * 4096 / 25 MHz =
    // 3276.8 us: the 61st is the first after INVRT.
    EXPECT_NE(vcd_text.find("#200942600\n0!\n"), std::string::npos) << "INVRT from the next period on";
    std::size_t quarter = 0, three_quarters = 0;
    for (double c : by_hand.at("LED4")) {
        quarter += std::fabs(c - 1024) < 0.01;
        three_quarters += std::fabs(c - 3072) < 0.01;
    }
    EXPECT_GT(quarter, 20u) << "1024 of 4096 before INVRT";
    EXPECT_GT(three_quarters, 20u) << "inverted after";
    EXPECT_EQ(quarter + three_quarters + 1, by_hand.at("LED4").size()) << "one period where INVRT came";
    EXPECT_NE(vcd_text.find("$dumpvars\n0!\n0\"\n$end"), std::string::npos) << "both low while asleep";
}

TEST(Waveforms, ABadRequestIsNamedAndLeavesNoFile)
{
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", "40"}});
    write_file(dir + "/trace", run.trace);
    write_file(dir + "/damaged", run.trace + "5 I ok 3 w7f 0\n");
    // A write a million seconds on, then a last line back in time: the end
    // read from the last line is early, and what lies past it is read,
    // not drawn, up to the bad line.
    write_file(dir + "/far-then-back", run.trace + "1000000000000000 I ok 3 w7f 06 00\n5 I ok 3 w7f 06 00\n");
    // A trace that claims 285 years of bus time.
    write_file(dir + "/far", run.trace + model::trace::event_line({.at = 9000000000000000000, .kind = model::trace::Kind::Delay, .ns = 1000000}));
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        const char *says;
    } cases[] = {
        {"a trace that does not read", {dir + "/damaged", dir + "/out.vcd"}, 1, "goes backwards"},
        {"a far line, then one back in time", {dir + "/far-then-back", dir + "/out.vcd"}, 1, "goes backwards"},
        {"a reversed window", {dir + "/trace", dir + "/out.vcd", "--from", "0.5", "--to", "0.1"}, 1, "empty or reversed"},
        {"a window past the trace", {dir + "/trace", dir + "/out.vcd", "--from", "100"}, 1, "before the window"},
        {"a window of more periods than a file can hold", {dir + "/far", dir + "/out.vcd"}, 1, "edges, more than"},
        {"a time that is none", {dir + "/trace", dir + "/out.vcd", "--from", "-1"}, 2, "-1: a time in seconds"},
        {"a channel past 15", {dir + "/trace", dir + "/out.vcd", "--channels", "3-16"}, 2, "channels 0 to 15"},
        {"a timescale a VCD cannot have", {dir + "/trace", dir + "/out.vcd", "--timescale", "3ns"}, 2,
         "--timescale 3ns: one of 1ns"},
        {"an output in a missing folder", {dir + "/trace", dir + "/missing/out.vcd"}, 1, "No such file or directory"},
        {"no output named", {dir + "/trace"}, 2, "usage: pca9685-vcd"},
        {"the output named as the trace", {dir + "/trace", dir + "/trace-link"}, 2, "is the trace itself"},
    };
    // The trace under a second name (a hard link).
    ASSERT_EQ(link((dir + "/trace").c_str(), (dir + "/trace-link").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r =
            e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd", .args = c.args, .timeout_s = 20});
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(access((dir + "/out.vcd").c_str(), F_OK), -1) << "no half-written file";
    }
    EXPECT_EQ(e2e::read_file(dir + "/trace"), run.trace) << "the trace is untouched";
}

// A transfer lost part way, as a recorder writes an adapter's timeout:
// drawn up to the last byte that went, that byte not acknowledged.
TEST(Waveforms, ATransferLostPartWayIsDrawnToTheLastByteThatWent)
{
    const std::string dir = e2e::scratch_dir();
    write_file(dir + "/lost", model::trace::header_line({}) + "287700 I lost 1 w7f 00 31\n" +
                                  "575400 I lost 2 w7f 00 31\n" + write_line(863100, 0x06, 0x11));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/lost", dir + "/lost.vcd", "--bus"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto decoded = without_prefix(
        sigrok("-I vcd -i " + dir + "/lost.vcd -P i2c:scl=SCL:sda=SDA -A i2c=addr-data"), "i2c-1: ");
    const std::vector<std::string> expected = {
        "Start", "Write", "Address write: 7F", "NACK", "Stop",                                    // lost after the address
        "Start", "Write", "Address write: 7F", "ACK", "Data write: 00", "NACK", "Stop",            // after the register
        "Start", "Write", "Address write: 7F", "ACK", "Data write: 06", "ACK", "Data write: 11", "ACK", "Stop"};
    EXPECT_EQ(decoded, expected);
    // The readers take it: the chip took none of it.
    const Outcome checked = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check",
                                                .args = {dir + "/lost", "--end", "0-15:any"}});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// The times in a VCD, in order: each "#N" line's N.
std::vector<long long> vcd_times(const std::string &vcd)
{
    std::vector<long long> times;
    std::istringstream in(vcd);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#')
            times.push_back(std::atoll(line.c_str() + 1));
    return times;
}

// Two chips' outputs in one file: in one time order (sigrok refuses a file
// whose time goes back), a SLEEP taken at its byte's ACK inside a long
// block included (asleep, the pin is low from that ACK on, though the
// block's STOP comes periods later), and to the last event's edges (the
// ALL_LED full-off that ends the trace takes LED0 low at its STOP).
TEST(Waveforms, SeveralChipsOutputsInOneTimeOrderToTheLastEvent)
{
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::uint8_t address, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{address, false, bytes}}));
    };
    const std::string head = model::trace::header_line({.chips = {{.address = 0x40}, {.address = 0x41}}}) +
                             w(287700, 0x40, {0xFE, 0x03}) + w(575400, 0x40, {0x00, 0x21}) +
                             w(863100, 0x41, {0xFE, 0x03}) + w(1150800, 0x41, {0x00, 0x21}) +
                             w(2706446, 0x40, {0x06, 0x00, 0x10, 0x00, 0x00});  // 0x40 LED0 full-on
    std::vector<std::uint8_t> block = {0x00, 0x31};  // SLEEP, then on into the channels
    for (unsigned i = 0; i < 30; ++i)
        block.push_back(i % 4 == 1 ? 0x10 : 0x00);
    const struct {
        const char *name;
        std::string trace;
        const char *pin;   // the signal whose last change the case is about
        char last_level;
    } cases[] = {
        {"the last event full-off on one chip",
         head + w(3264146, 0x41, {0x06, 0x00, 0x10, 0x00, 0x00}) + w(24109176, 0x41, {0xFA, 0x00, 0x00, 0x00, 0x10}),
         "LED0_0x41", '0'},
        {"a SLEEP at its ACK inside a block, while the other chip runs",
         head + w(3264427, 0x41, {0x06, 0x00, 0x00, 0x00, 0x08}) + w(16161957, 0x40, block) +
             w(26161826, 0x41, {0x00, 0x21}),
         "LED0_0x40", '0'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/two", c.trace);
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                              .args = {dir + "/two", dir + "/two.vcd", "--channels", "0"}});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::string vcd = read_file(dir + "/two.vcd");
        const auto times = vcd_times(vcd);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << vcd;
        // sigrok reads it whole.
        const auto shown = sigrok("-I vcd -i " + dir + "/two.vcd --show");
        bool two = false;
        for (const std::string &l : shown)
            two = two || l == "Channels: 2";
        EXPECT_TRUE(two) << "sigrok-cli read the file";
        // The pin's identifier, and its last change.
        const std::size_t var = vcd.find(std::string(" ") + c.pin + " $end");
        ASSERT_NE(var, std::string::npos);
        const std::size_t id_end = var, id_start = vcd.rfind(' ', id_end - 1) + 1;
        const std::string id = vcd.substr(id_start, id_end - id_start);
        const std::size_t low = vcd.rfind("\n0" + id + "\n"), high = vcd.rfind("\n1" + id + "\n");
        ASSERT_TRUE(low != std::string::npos || high != std::string::npos);
        const char last = high == std::string::npos || (low != std::string::npos && low > high) ? '0' : '1';
        EXPECT_EQ(last, c.last_level) << vcd.substr(vcd.size() > 400 ? vcd.size() - 400 : 0);
    }
}

// A period runs on the counts it starts with, high from ON round to OFF:
// LED0 from 0 to 1024, then ON 3072 and OFF 1024 (past it). At 50 Hz
// (PRE_SCALE 121, a period of 4096 * 122 / 25 MHz = 19.988 ms) the pin is
// high 1024 counts (4,997 us) a period before the update, then low from
// the last of those pulses' OFF to the first new period's ON, 6,144 counts
// (29,982 us), then high 2,048 counts (9,994 us) round each period's end:
// no pulse at the first new period's start, which no period of these
// counts began.
TEST(Waveforms, APulsePastThePeriodsEndRunsFromTheCountsItsPeriodStartedWith)
{
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{0x7F, false, bytes}}));
    };
    write_file(dir + "/past", model::trace::header_line({}) + w(287700, {0xFE, 121}) + w(575400, {0x00, 0x20}) +
                                  w(1150800, {0x06, 0x00, 0x00, 0x00, 0x04}) +
                                  w(71150800, {0x06, 0x00, 0x0C, 0x00, 0x04}) + w(171150800, {0x00, 0x20}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/past", dir + "/past.vcd", "--channels", "0"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<double> us;  // from each edge to the next, high first
    for (const std::string &l : sigrok("-I vcd -i " + dir + "/past.vcd -P timing:data=LED0 -A timing=time")) {
        const std::size_t at = l.find(": ");
        if (at != std::string::npos)
            us.push_back(std::strtod(l.c_str() + at + 2, nullptr) * (l.find(" ms") != std::string::npos ? 1e3 : 1));
    }
    const double count_us = 4096.0 * 122 / 25e6 * 1e6 / 4096;
    std::size_t first_new = 0;  // the first high of 2048 counts
    for (std::size_t i = 0; i < us.size() && !first_new; i += 2)
        if (std::abs(us[i] - 2048 * count_us) < 2)
            first_new = i;
    ASSERT_GE(first_new, 4u) << "pulses on the old counts first";
    for (std::size_t i = 0; i < first_new; i += 2)
        EXPECT_NEAR(us[i], 1024 * count_us, 2) << "high " << i / 2 << ", on the old counts";
    EXPECT_NEAR(us[first_new - 1], 6144 * count_us, 2) << "low from the last old OFF to the first new ON";
    for (std::size_t i = first_new; i + 1 < us.size(); i += 2)
        EXPECT_NEAR(us[i], 2048 * count_us, 2) << "high " << i / 2 << ", on the new counts";
}

// With OCH set a channel changes at its fourth register's ACK (Table 6),
// and the pin with it: a transfer of 32 bytes whose first four data bytes
// take LED0 from 1000 counts to 2000 (PRE_SCALE 3: a period of 655.36 us,
// 160 and 320 us of high time), the fourth's ACK 548.7 us after its start
// and its STOP 2,348.7 us after that. sigrok's timing decoder: the first
// pulse of 320 us begins within a period of the ACK, before the STOP.
TEST(Waveforms, WithOCHThePinChangesAtTheFourthAck)
{
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{0x7F, false, bytes}}));
    };
    constexpr model::BusTime END = 20000000, ACK = END - 2897400 + 548700;
    std::vector<std::uint8_t> update = {0x06, 0x00, 0x00, 0xD0, 0x07};
    for (unsigned n = 1; n <= 6; ++n)
        update.insert(update.end(), {0x00, 0x00, 0x00, 0x10});
    update.insert(update.end(), {0x00, 0x00});
    write_file(dir + "/och", model::trace::header_line({}) + w(287700, {0xFE, 0x03}) + w(575400, {0x01, 0x0C}) +
                                 w(863100, {0x00, 0x20}) + w(2000000, {0x06, 0x00, 0x00, 0xE8, 0x03}) + w(END, update) +
                                 w(END + 2000000, {0x00, 0x30}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/och", dir + "/och.vcd", "--channels", "0"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // High and low in turn from the first rising edge, in us.
    std::vector<double> us;
    for (const std::string &l : sigrok("-I vcd -i " + dir + "/och.vcd -P timing:data=LED0 -A timing=time")) {
        const std::size_t at = l.find(": ");
        if (at != std::string::npos)
            us.push_back(std::strtod(l.c_str() + at + 2, nullptr) * (l.find(" ms") != std::string::npos ? 1e3 : 1));
    }
    double t = 0;  // from the first rising edge
    std::size_t first_new = 0;
    for (std::size_t i = 0; i < us.size() && !first_new; i += 2) {
        if (std::abs(us[i] - 320) < 1)
            first_new = i;
        else
            t += us[i] + (i + 1 < us.size() ? us[i + 1] : 0);
    }
    ASSERT_GT(first_new, 0u);
    for (std::size_t i = 0; i < first_new; i += 2)
        EXPECT_NEAR(us[i], 160, 1) << "pulse " << i / 2 << ", before the ACK";
    // The counter started at the first update's fourth ACK, 8.7 us (the
    // STOP's low phase and set-up) before its end at 2 ms: the first new
    // pulse's start, on the bus clock.
    const double first_new_at = 2000000 - 8700 + t * 1000;
    EXPECT_GE(first_new_at, ACK - 655360) << "within a period of the ACK";
    EXPECT_LT(first_new_at, ACK + 655360) << "not only from the STOP";
}

// Full-on (LEDn_ON_H bit 4) "causes the output to be always ON. The turning
// ON of the LED is delayed by the amount in the LEDn_ON registers" (7.3.3,
// Table 7). PRE_SCALE 19 (a period of 20 * 4096 / 25 MHz = 3276.8 us, 0.8
// us a count), awake, then one transfer that sets LED0 full-on at count 0
// and LED1 full-on at count 1024; its STOP at 2 ms starts the counter (a
// channel leaves full-off). LED0 rises there and LED1 1024 counts later,
// 819.2 us; neither falls again, and sigrok's pwm decoder finds no period.
TEST(Waveforms, FullOnTurnsThePinOnAtItsOnCountAndKeepsItOn)
{
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{0x7F, false, bytes}}));
    };
    write_file(dir + "/full-on",
               model::trace::header_line({}) + w(283400, {0xFE, 19}) + w(566800, {0x00, 0x20}) +
                   w(2000000, {0x06, 0x00, 0x10, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00}) +
                   model::trace::event_line({.at = 30000000, .kind = model::trace::Kind::Delay, .ns = 28000000}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/full-on", dir + "/full-on.vcd", "--channels", "0,1"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string vcd = e2e::read_file(dir + "/full-on.vcd");
    const long long tick = timescale_ns(vcd);
    for (const auto &[pin, rises] : {std::pair{"LED0", 2000000LL}, std::pair{"LED1", 2000000LL + 819200}}) {
        SCOPED_TRACE(pin);
        // The pin's identifier, then each of its changes after the levels
        // the dump starts with.
        const std::size_t var = vcd.find(std::string(" ") + pin + " $end");
        ASSERT_NE(var, std::string::npos);
        const std::size_t id_start = vcd.rfind(' ', var - 1) + 1;
        const std::string id = vcd.substr(id_start, var - id_start);
        std::istringstream in(vcd.substr(vcd.find("$end", vcd.find("$dumpvars"))));
        std::vector<std::pair<long long, char>> changes;
        long long now = 0;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '#')
                now = std::atoll(line.c_str() + 1) * tick;
            else if (line.size() > 1 && line.substr(1) == id)
                changes.push_back({now, line[0]});
        }
        EXPECT_EQ(changes, (std::vector<std::pair<long long, char>>{{rises, '1'}}));
    }
    const auto measured = pwm_counts(dir + "/full-on.vcd", {"LED0", "LED1"});
    for (const auto &[pin, counts] : measured)
        EXPECT_TRUE(counts.empty()) << pin << " ran " << counts.size() << " periods, the first of " << counts[0];
}

TEST(Waveforms, TwoTransfersWithOneTimeAreDrawnOneAfterTheOther)
{
    // A trace whose second transfer has the first one's time: the bus
    // carries them one after the other, and the waveform's time never goes
    // backwards.
    const std::string dir = e2e::scratch_dir();
    const auto w = write_line;  // to the chip at 0x7f
    write_file(dir + "/same", model::trace::header_line({}) + w(287700, 0x06, 0x11) + w(287700, 0x07, 0x02));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/same", dir + "/same.vcd", "--bus"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto decoded = without_prefix(
        sigrok("-I vcd -i " + dir + "/same.vcd -P i2c:scl=SCL:sda=SDA -A i2c=addr-data"), "i2c-1: ");
    EXPECT_EQ(decoded, expected_i2c(trace_events(e2e::read_file(dir + "/same")), Nack::AtTheLastByte));
}

TEST(Waveforms, AClockTooSlowForAPeriodToEndStillEndsTheExport)
{
    // EXTCLK at 4e-320 Hz: the output frequency rounds to 0, and the first
    // period never ends. The export ends, the pin rising once and no more.
    const std::string dir = e2e::scratch_dir();
    const model::trace::Header slow{.chips = {{.extclk_hz = 4e-320}}};
    const auto w = write_line;  // to the chip at 0x7f
    write_file(dir + "/slow", model::trace::header_line(slow) + w(287700, 0x00, 0x50) + w(575400, 0x00, 0x40) +
                                  w(863100, 0x09, 0x08) + w(1000000000, 0x06, 0x00));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/slow", dir + "/slow.vcd", "--channels", "0"},
                                          .timeout_s = 20});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count(e2e::read_file(dir + "/slow.vcd"), "\n1!"), 1u) << "high once, from the period's start";
}

TEST(Waveforms, AWindowFarPastTheLastWriteIsReachedByCountingPeriods)
{
    // Prescale 19 (periods of 20 * 4096 / 25 MHz = 3276.8 us), awake, LED4
    // at 1024 of 4096 from its OFF_H's STOP at 1.417 ms, when the counter
    // starts; then nothing for a million seconds. The last second of it.
    const std::string dir = e2e::scratch_dir();
    const auto w = write_line;  // to the chip at 0x7f
    const long long since = 1417000, period = 3276800, end = 1000000LL * 1000000000;
    write_file(dir + "/long", model::trace::header_line({}) + w(283400, 0xFE, 19) + w(566800, 0x00, 0x00) +
                                  w(1133600, 0x18, 0x00) + w(1417000, 0x19, 0x04) +
                                  model::trace::event_line({.at = end, .kind = model::trace::Kind::Delay, .ns = end - 1417000}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/long", dir + "/long.vcd", "--channels", "4", "--from",
                                                   "999999", "--to", "1000000"},
                                          .timeout_s = 20});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string vcd = e2e::read_file(dir + "/long.vcd");
    ASSERT_NE(vcd.find("$timescale 100ns $end"), std::string::npos) << "the outputs' default";
    const auto at = [](long long ns) { return "#" + std::to_string(ns / 100) + "\n"; };
    // Every period in the window rises at its start and falls 1024 counts
    // later; the pin at the window's start is as that period has it.
    const long long from = end - 1000000000, first = (from - since + period - 1) / period,
                    last = (end - since) / period;
    const bool high_at_from = (from - since) % period < period / 4;
    EXPECT_NE(vcd.find("$dumpvars\n" + std::string(high_at_from ? "1!" : "0!")), std::string::npos);
    EXPECT_NE(vcd.find(at(since + first * period) + "1!\n"), std::string::npos);
    EXPECT_NE(vcd.find(at(since + first * period + period / 4) + "0!\n"), std::string::npos);
    EXPECT_EQ(count(vcd, "\n1!\n"), static_cast<std::size_t>(last - first + 1 + (high_at_from ? 1 : 0)));
}


}  // namespace

// Every output set full-off mid-period (LEDn_OFF_H bit 4): the outputs
// update from the next cycle (Figure 10, example 4), so the pulse in
// progress runs out to its OFF count; then the counter stops ("the prescale
// counter and all associated PWM cycle timing logic are disabled"). LED0
// from 0 to 3000 at PRE_SCALE 30, full-off 30% into period 10; the trace
// ends there and the export goes on to the pulse's end.
TEST(Waveforms, EveryOutputSetFullOffLetsThePulseInProgressRunOut)
{
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{0x7F, false, bytes}}));
    };
    const double period = 31.0 * 4096 / 25e6 * 1e9;
    const auto start = static_cast<long long>(2000000 + 10 * period);
    write_file(dir + "/off", model::trace::header_line({}) + w(300000, {0x00, 0x20}) +
                                 w(2000000, {0x06, 0x00, 0x00, 0xB8, 0x0B}) +
                                 w(start + static_cast<long long>(0.3 * period), {0x09, 0x10}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/off", dir + "/off.vcd", "--channels", "0"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string vcd = e2e::read_file(dir + "/off.vcd");
    const long long tick = timescale_ns(vcd);
    std::istringstream in(vcd.substr(vcd.find("$end", vcd.find("$dumpvars"))));
    long long now = 0, fell = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#')
            now = std::atoll(line.c_str() + 1) * tick;
        else if (line.size() > 1 && line[0] == '0')
            fell = now;
    }
    EXPECT_NEAR(static_cast<double>(fell), start + 3000 * period / 4096, static_cast<double>(tick))
        << "the last fall: period 10's own, at its OFF count";
}
