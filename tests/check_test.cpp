// pca9685-check's judging on traces made here, event by event, where the
// oscillator's exact frequency decides what reaches the pin. A period of
// PRE_SCALE 30 (the power-on value) is 31 * 4096 / oscillator (7.3.5),
// and the counter starts when LED0 leaves full-off.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check.h"
#include "model/trace.h"

namespace {

using model::BusTime;

constexpr BusTime MS = 1000000;
constexpr BusTime T0 = 2 * MS;  // LED0 leaves full-off: the counter starts

double period_ns(double oscillator_hz) { return 31.0 * 4096 / oscillator_hz * 1e9; }

// A write of bytes (the register, then its values) to the chip at 0x7f.
std::string write(BusTime at, std::vector<std::uint8_t> bytes)
{
    return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{0x7F, false, bytes}}));
}

// LED0 from count 0 to `off`, its four registers in one transaction.
std::string led0(BusTime at, unsigned off)
{
    return write(at, {0x06, 0, 0, static_cast<std::uint8_t>(off & 0xFF), static_cast<std::uint8_t>(off >> 8)});
}

// Awake with AI at 0.3 ms (the oscillator up 0.5 ms on), LED0 at 1500
// counts from T0, the events given, and an end 100 ms on.
std::string trace(const std::string &events)
{
    return model::trace::header_line({}) + write(300000, {0x00, 0x20}) + led0(T0, 1500) + events +
           led0(T0 + 100 * MS, 1500);
}

check::Verdict judged(std::string text, const std::vector<check::Rule> &rules, const std::string &oscillator)
{
    check::Rules r{.rules = rules, .oscillator = check::oscillator_range(oscillator), .chip_oscillators = {}, .chips = {}};
    std::FILE *in = fmemopen(text.data(), text.size(), "r");
    check::Verdict v = check::judge(in, r);
    std::fclose(in);
    return v;
}

// The one break a range finds where neither of its ends finds any.
check::Break caught_between(const std::string &t, const std::vector<check::Rule> &rules, const std::string &low,
                            const std::string &high)
{
    for (const std::string &end : {low, high}) {
        SCOPED_TRACE(end);
        EXPECT_TRUE(judged(t, rules, end).holds()) << "no period of this end runs on it";
    }
    const check::Verdict v = judged(t, rules, low + "-" + high);
    EXPECT_EQ(v.tallies[0].breaks.size(), 1u);
    return v.tallies[0].breaks.empty() ? check::Break{} : v.tallies[0].breaks[0];
}

// A count or a state that stands for 0.1 ms around the start of period 10
// at 25 MHz: no period at 24 MHz (they start at 9 and 10 times 5.29 ms)
// or at 26 MHz (10 and 11 times 4.88 ms) starts in it.
const BusTime TENTH = T0 + static_cast<BusTime>(10 * period_ns(25e6));

// The oscillator named, and a period at it starting in [from, to).
void expect_a_period_starts_in(const check::Break &b, BusTime from, BusTime to)
{
    EXPECT_GT(b.oscillator_hz, 24e6);
    EXPECT_LT(b.oscillator_hz, 26e6);
    EXPECT_GE(b.at, from);
    EXPECT_LT(b.at, to);
    const double k = static_cast<double>(b.at - T0) / period_ns(b.oscillator_hz);
    EXPECT_NEAR(k, std::round(k), 1e-6) << "a period of that oscillator starts there";
    EXPECT_NEAR(b.frequency_hz, b.oscillator_hz / (31 * 4096), 1e-6);
    EXPECT_NEAR(b.high_us, b.counts * 31 / b.oscillator_hz * 1e6, 1e-6);
}

TEST(CheckAcrossARange, ACountShorterThanAPeriodReachesThePinBetweenTheEnds)
{
    // 3500 counts for 0.1 ms: 4.3 ms at 25 MHz, past a servo's 2.5.
    const std::string t = trace(led0(TENTH - MS / 20, 3500) + led0(TENTH + MS / 20, 1500));
    const check::Break b = caught_between(t, {check::servo_rule("0:500-2500")}, "24e6", "26e6");
    EXPECT_EQ(b.counts, 3500u);
    EXPECT_EQ(b.periods, 1u);
    expect_a_period_starts_in(b, TENTH - MS / 20, TENTH + MS / 20);
}

TEST(CheckAcrossARange, AHalfWrittenCountReachesThePinBetweenTheEnds)
{
    // 1500 (0x5dc) -> 1792 (0x700) one register a transaction: 0x500 =
    // 1280 between the STOPs of LED0_OFF_L and LED0_OFF_H.
    const std::string t = trace(write(TENTH - MS / 20, {0x08, 0x00}) + write(TENTH + MS / 20, {0x09, 0x07}));
    const check::Break b = caught_between(t, {{check::Kind::NoHalfWritten, "--no-half-written"}}, "24e6", "26e6");
    EXPECT_EQ(b.counts, 1280u);
    EXPECT_EQ(b.asked, 1792u);
    expect_a_period_starts_in(b, TENTH - MS / 20, TENTH + MS / 20);
}

TEST(CheckAcrossARange, SleepStopsAPulseAtAPhaseNeitherEndStopsItAt)
{
    // LED0 high for the first half of each period. SLEEP at 9.6 periods of
    // 24 MHz, which is 10.6 periods of 26.5 MHz: both ends are in the low
    // half, and every phase lies between them.
    const BusTime sleep = T0 + static_cast<BusTime>(9.6 * period_ns(24e6));
    const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) + led0(T0, 2048) +
                          write(sleep, {0x00, 0x30}) + write(sleep + 10 * MS, {0x00, 0x30});
    const check::Break b = caught_between(t, {{check::Kind::NoCut, "--no-cut"}}, "24e6", "26.5e6");
    EXPECT_EQ(b.cause, "SLEEP");
    EXPECT_EQ(b.asked, 2048u);
    // MODE1 takes its byte at the ACK, before the STOP.
    EXPECT_LE(b.at, sleep);
    EXPECT_GT(b.at, sleep - 100000);
    // The most cut: one count of the pulse ran, at the oscillator whose
    // period puts the stop one count into a period.
    EXPECT_EQ(b.counts, 1u);
    const double into = std::fmod(static_cast<double>(b.at - T0), period_ns(b.oscillator_hz));
    EXPECT_NEAR(into / period_ns(b.oscillator_hz) * 4096, 1, 1e-6);
    EXPECT_GT(b.oscillator_hz, 24e6);
    EXPECT_LT(b.oscillator_hz, 26.5e6);
}

// With INVRT set the pin is high for the rest of the period (MODE2,
// 7.3.2): 3500 counts leave the servo 596, 0.74 ms at 25 MHz, and 100
// leave it 3996, 4.96 ms.
TEST(CheckAServo, JudgesThePinsHighTimeWithINVRT)
{
    const std::vector<check::Rule> servo = {check::servo_rule("0:500-2500")};
    const auto events = [](unsigned counts) {
        return model::trace::header_line({}) + write(300000, {0x00, 0x20}) + write(600000, {0x01, 0x14}) +
               led0(T0, counts) + led0(T0 + 100 * MS, counts);
    };
    EXPECT_TRUE(judged(events(3500), servo, "25e6").holds());
    const check::Verdict v = judged(events(100), servo, "25e6");
    ASSERT_FALSE(v.tallies[0].breaks.empty());
    EXPECT_EQ(v.tallies[0].worst->counts, 3996u);
    EXPECT_NEAR(v.tallies[0].worst->high_us, 3996 * period_ns(25e6) / 4096 / 1000, 1e-6);
    EXPECT_FALSE(judged(trace(led0(T0 + MS, 3500)), servo, "25e6").holds()) << "not inverted: 4.34 ms";
}

// A high time at a servo range's end holds: counts * (PRE_SCALE + 1) /
// oscillator (7.3.5), 2339 counts at PRE_SCALE 24 and 23.39 MHz are
// 2500 us, 470 at 23.5 MHz are 500 us (2500.0000000000005 and
// 499.99999999999994 in a double); a count further is past the end.
TEST(CheckAServo, AHighTimeAtTheRangesEndHolds)
{
    const struct {
        unsigned counts;
        const char *oscillator;
        bool holds;
    } cases[] = {
        {2339, "23.39e6", true},
        {2340, "23.39e6", false},
        {470, "23.5e6", true},
        {469, "23.5e6", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.counts) + " counts at " + c.oscillator);
        const std::string t = model::trace::header_line({}) + write(287700, {0xFE, 24}) +
                              write(575400, {0x00, 0x20}) + led0(T0, c.counts) + led0(T0 + 100 * MS, c.counts);
        const check::Verdict v = judged(t, {check::servo_rule("0:500-2500")}, c.oscillator);
        EXPECT_GT(v.tallies[0].checked, 0u);
        EXPECT_EQ(v.holds(), c.holds);
    }
}

// --no-cut judges the pin: with INVRT set it is high from LEDn_OFF round
// to LEDn_ON (MODE2, 7.3.2). LED0 from 0 to 2048 leaves the pin high for
// the first half of each period, inverted for the second; SLEEP (taken at
// its byte's ACK, 9 us before the transfer's end, 7 counts of a 5.08 ms
// period at 25 MHz) a quarter or three quarters into period 10.
TEST(CheckACut, JudgesThePinWithINVRT)
{
    const struct {
        const char *name;
        bool inverted;
        double into;    // of the period, when SLEEP's transfer ends
        bool cut;
    } cases[] = {
        {"high, a quarter in", false, 0.25, true},
        {"low, three quarters in", false, 0.75, false},
        {"inverted, low a quarter in", true, 0.25, false},
        {"inverted, high three quarters in", true, 0.75, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const BusTime sleep = T0 + static_cast<BusTime>((10 + c.into) * period_ns(25e6));
        const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) +
                              write(600000, {0x01, static_cast<std::uint8_t>(c.inverted ? 0x14 : 0x04)}) +
                              led0(T0, 2048) + write(sleep, {0x00, 0x30}) + write(sleep + 10 * MS, {0x00, 0x30});
        const check::Verdict v = judged(t, {{check::Kind::NoCut, "--no-cut"}}, "25e6");
        ASSERT_EQ(v.tallies[0].breaks.size(), c.cut ? 1u : 0u);
        if (!c.cut)
            continue;
        const check::Break &b = v.tallies[0].breaks[0];
        EXPECT_EQ(b.asked, 2048u) << "the pin's pulse: half a period";
        EXPECT_GE(b.counts, 1024u - 10) << "a quarter of the period ran, less the 9 us before the STOP";
        EXPECT_LE(b.counts, 1024u);
        EXPECT_EQ(b.cause, "SLEEP");
    }
}

// A pulse is high from its LEDn_ON count to its LEDn_OFF count (7.3.3):
// LED0 from 1024 to 3072, SLEEP taken at its byte's ACK (9 us before the
// transfer's end) in the middle of a count of period 10, 1.24 us a count
// at PRE_SCALE 30 and 25 MHz. In the ON count nothing of the pulse has run
// and in the OFF count all of it: neither is a cut.
TEST(CheckACut, AStopCutsOnlyAPulseThatHasRunACountAndNotAllOfIt)
{
    constexpr BusTime COUNT = 1240;
    const struct {
        unsigned count;  // the count SLEEP's ACK falls in
        bool cut;
        unsigned ran;
    } cases[] = {
        {1023, false, 0}, {1024, false, 0}, {1025, true, 1}, {3071, true, 2047}, {3072, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("SLEEP in count " + std::to_string(c.count));
        const BusTime ack = T0 + static_cast<BusTime>(10 * period_ns(25e6)) + c.count * COUNT + COUNT / 2;
        const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) +
                              write(T0, {0x06, 0x00, 0x04, 0x00, 0x0C}) + write(ack + 9000, {0x00, 0x30}) +
                              write(ack + 10 * MS, {0x00, 0x30});
        const check::Verdict v = judged(t, {{check::Kind::NoCut, "--no-cut"}}, "25e6");
        ASSERT_EQ(v.tallies[0].breaks.size(), c.cut ? 1u : 0u);
        if (!c.cut)
            continue;
        EXPECT_EQ(v.tallies[0].breaks[0].asked, 2048u);
        EXPECT_EQ(v.tallies[0].breaks[0].counts, c.ran);
        EXPECT_EQ(v.tallies[0].breaks[0].at, ack);
    }
}

// A software reset is the general call with SWRST as its one data byte,
// 06h, at the STOP (7.6). A general call of another first byte is none:
// the PCA9685 does not acknowledge it, though on a recorded bus another
// device may, and the transfer is ok; SLEEP in it stops the counter. LED0
// high for all but the last count of each period; the transfer ends
// halfway into period 10.
TEST(CheckACut, OnlyTheGeneralCallWithSWRSTIsASoftwareReset)
{
    using model::trace::Message;
    const struct {
        const char *name;
        std::vector<Message> messages;
        const char *cause;
    } cases[] = {
        {"the general call's SWRST", {{0x00, false, {0x06}}}, "a software reset"},
        {"SLEEP, then a general call of 04h", {{0x7F, false, {0x00, 0x30}}, {0x00, false, {0x04}}}, "SLEEP"},
        {"SLEEP, then a general call of 04h 06h", {{0x7F, false, {0x00, 0x30}}, {0x00, false, {0x04, 0x06}}},
         "SLEEP"},
        {"SLEEP, then a general call of 06h 04h: the chip refuses the second byte, and does not reset",
         {{0x7F, false, {0x00, 0x30}}, {0x00, false, {0x06, 0x04}}}, "SLEEP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const BusTime end = T0 + static_cast<BusTime>(10.5 * period_ns(25e6));
        const std::string t =
            model::trace::header_line({}) + write(300000, {0x00, 0x20}) + led0(T0, 4095) +
            model::trace::event_line(model::trace::transfer(end, model::trace::Result::Ok, c.messages)) +
            write(end + 10 * MS, {0x00, 0x30});
        const check::Verdict v = judged(t, {{check::Kind::NoCut, "--no-cut"}}, "25e6");
        ASSERT_EQ(v.tallies[0].breaks.size(), 1u);
        EXPECT_EQ(v.tallies[0].breaks[0].asked, 4095u);
        EXPECT_EQ(v.tallies[0].breaks[0].cause, c.cause);
    }
}

// With OCH set a channel changes at its fourth register's ACK (Table 6):
// the periods that start between that ACK and the transfer's STOP run on
// the new counts. PRE_SCALE 3 (periods of 4 * 4096 / 25 MHz = 655.36 us),
// LED0 at 1000 counts (160 us), then one transfer of 32 bytes (2,897.4 us
// on a 100 kHz bus) that gives LED0 2000 counts (320 us) in its first
// four data bytes, the fourth's ACK 548.7 us after the transfer's start,
// and goes on into LED1-LED7: three periods or more start between that ACK and the
// STOP, each on 2000 counts.
TEST(CheckOCH, APeriodAfterTheFourthAckRunsOnTheNewCounts)
{
    constexpr BusTime END = 20 * MS, START = END - 2897400, ACK = START + 548700;
    std::vector<std::uint8_t> update = {0x06, 0x00, 0x00, 0xD0, 0x07};
    for (unsigned n = 1; n <= 6; ++n)
        update.insert(update.end(), {0x00, 0x00, 0x00, 0x10});
    update.insert(update.end(), {0x00, 0x00});
    ASSERT_EQ(update.size(), 31u);
    const std::string t = model::trace::header_line({}) + write(287700, {0xFE, 0x03}) + write(575400, {0x01, 0x0C}) +
                          write(863100, {0x00, 0x20}) + write(2 * MS, {0x06, 0x00, 0x00, 0xE8, 0x03}) +
                          write(END, update) + write(END + 10 * MS, {0x00, 0x20});
    const check::Verdict v = judged(t, {check::servo_rule("0:300-330")}, "25e6");
    ASSERT_FALSE(v.tallies[0].breaks.empty());
    const check::Break &last = v.tallies[0].breaks.back();
    EXPECT_EQ(last.counts, 1000u);
    EXPECT_LT(last.last, ACK) << "no period after the fourth ACK runs on 1000 counts";
    EXPECT_GT(last.last + 655360, ACK) << "the last on 1000 counts is the one the ACK falls in";
    EXPECT_GT(static_cast<double>(END - ACK) / 655360, 3.0) << "three periods start before the STOP";
}

// Two chips cut by one all-call SLEEP, before a prescale change: LED0 at
// 4000 counts on 0x40 and 3000 on 0x41, both from count 0, 25.6 periods of
// 50 Hz in (PRE_SCALE 121): 0x40's pulse has more left to run, and is the
// worst.
TEST(CheckACut, TheWorstOfSeveralChipsIsTheChipWhosePulseWasCutMost)
{
    const auto w = [](BusTime at, std::uint8_t address, std::vector<std::uint8_t> bytes) {
        return model::trace::event_line(model::trace::transfer(at, model::trace::Result::Ok, {{address, false, bytes}}));
    };
    const std::string t = model::trace::header_line({.chips = {{.address = 0x40}, {.address = 0x41}}}) +
                          w(287700, 0x70, {0xFE, 0x79}) + w(575400, 0x70, {0x00, 0x21}) +
                          w(2130545, 0x40, {0x06, 0x00, 0x00, 0xA0, 0x0F}) +
                          w(2688245, 0x41, {0x06, 0x00, 0x00, 0xB8, 0x0B}) + w(53475754, 0x70, {0x00, 0x31}) +
                          w(53763454, 0x70, {0xFE, 0x64}) + w(54051154, 0x70, {0x00, 0x21}) +
                          w(55338744, 0x70, {0x00, 0xA1}) + w(105338644, 0x70, {0x00, 0xA1});
    check::Rules r{.rules = {{check::Kind::NoCut, "--no-cut"}}, .oscillator = {}, .chip_oscillators = {}, .chips = {}};
    std::string text = t;
    std::FILE *in = fmemopen(text.data(), text.size(), "r");
    const check::Verdict v = check::judge(in, r);
    std::fclose(in);
    ASSERT_EQ(v.tallies[0].breaks.size(), 2u);
    ASSERT_TRUE(v.tallies[0].worst);
    EXPECT_EQ(v.tallies[0].worst->chip, 0x40);
    EXPECT_EQ(v.tallies[0].worst->asked, 4000u);
    EXPECT_EQ(v.tallies[0].worst->cause, "SLEEP, to change the prescale");
}

// Each rule's breaks are its own: the frequency's name the counter, even
// after a servo rule broke on the same periods.
TEST(CheckRules, AFrequencyBreakNamesTheCounterAfterAServoBreak)
{
    const check::Verdict v =
        judged(trace(""), {check::servo_rule("0:2000-2500"), check::frequency_rule("300-400")}, "25e6");
    ASSERT_FALSE(v.tallies[0].breaks.empty());
    ASSERT_EQ(v.tallies[1].breaks.size(), 1u) << "one run of periods at 196.9 Hz";
    EXPECT_EQ(v.tallies[1].breaks[0].channel, -1);
    EXPECT_EQ(v.tallies[1].breaks[0].counts, 0u);
}

}  // namespace

// A count is torn from the transfer that takes one of its two bytes to the
// one that takes the other, whatever comes between; a period that begins
// meanwhile runs on the bytes of two updates. LED0 at 1500 (0x5dc) from
// T0, then a window of 12 ms (two periods or more) from T1; 0x500 = 1280,
// 0x7dc = 2012, 0x700 = 1792.
TEST(CheckTornCounts, EveryShapeOfAWindowIsFound)
{
    constexpr BusTime T1 = T0 + 20 * MS, W = 12 * MS;
    const auto asleep = [](BusTime at) { return write(at, {0x00, 0x30}); };
    const auto awake = [](BusTime at) { return write(at, {0x00, 0x20}) + write(at + MS, {0x00, 0xA0}); };
    const std::string led1 = write(T0 + MS, {0x0A, 0, 0, 0xDC, 0x05});
    struct Torn {
        unsigned channel, counts, asked;
        bool left;
    };
    const struct {
        const char *name;
        std::string events;
        bool closed;  // the trace's last write gives LED0 all four again
        std::vector<Torn> torn;
    } cases[] = {
        {"the low byte, then the high", write(T1, {0x08, 0x00}) + write(T1 + W, {0x09, 0x07}), true,
         {{0, 1280, 1792, false}}},
        {"the high byte first", write(T1, {0x09, 0x07}) + write(T1 + W, {0x08, 0x00}), true,
         {{0, 2012, 1792, false}}},
        {"through ALL_LED (7.3.4)", write(T1, {0xFC, 0x00}) + write(T1 + W, {0xFD, 0x07}), true,
         {{0, 1280, 1792, false}}},
        {"MODE2, MODE1 and another channel between",
         write(T1, {0x08, 0x00}) + write(T1 + MS, {0x01, 0x04}) + write(T1 + 2 * MS, {0x00, 0x20}) +
             write(T1 + 3 * MS, {0x0A, 0, 0, 0, 0x10}) + write(T1 + W, {0x09, 0x07}),
         true, {{0, 1280, 1792, false}}},
        {"every servo's low byte, then every high byte",
         led1 + write(T1, {0x08, 0x00}) + write(T1 + MS, {0x0C, 0x00}) + write(T1 + W, {0x09, 0x07}) +
             write(T1 + W + MS, {0x0D, 0x07}),
         true, {{0, 1280, 1792, false}, {1, 1280, 1792, false}}},
        {"asleep and awake again inside the window",
         write(T1, {0x08, 0x00}) + asleep(T1 + 2 * MS) + awake(T1 + 3 * MS) + write(T1 + W, {0x09, 0x07}), true,
         {{0, 1280, 1792, false}}},
        {"the low byte while asleep, the high after the restart",
         asleep(T1 - MS) + write(T1, {0x08, 0x00}) + awake(T1 + MS) + write(T1 + W, {0x09, 0x07}), true,
         {{0, 1280, 1792, false}}},
        {"the high byte never written", write(T1, {0x08, 0x00}), false, {{0, 1280, 1500, true}}},
        {"all four in one transfer", write(T1, {0x06, 0, 0, 0x00, 0x07}), true, {}},
        {"the high byte alone, then all four in one transfer", write(T1, {0x09, 0x07}) + led0(T1 + W, 1600), true,
         {{0, 2012, 1600, false}}},
        {"every output full-off through ALL_LED_OFF_H, a sleep, then a block",
         write(T1, {0xFD, 0x10}) + asleep(T1 + MS) + awake(T1 + 2 * MS) + led0(T1 + W, 1600), true, {}},
        {"full-off and back, one byte each: full-off ignores the count (7.3.3), and it comes back as it was",
         write(T1, {0x09, 0x15}) + write(T1 + W, {0x09, 0x05}), true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) + led0(T0, 1500) +
                              c.events + (c.closed ? led0(T0 + 100 * MS, 1500) : write(T0 + 100 * MS, {0x01, 0x04}));
        const check::Verdict v = judged(t, {{check::Kind::NoHalfWritten, "--no-half-written"}}, "25e6");
        // Each window a break, or one for each run of the counter in it.
        std::vector<Torn> found;
        for (const check::Break &b : v.tallies[0].breaks) {
            EXPECT_GE(b.at, T1);
            EXPECT_GE(b.periods, 1u);
            const Torn f{static_cast<unsigned>(b.channel), b.counts, b.asked, b.left};
            if (found.empty() || found.back().channel != f.channel)
                found.push_back(f);
            else
                EXPECT_EQ(found.back().counts, f.counts);
        }
        EXPECT_EQ(found.size(), c.torn.size());
        for (std::size_t i = 0; i < std::min(found.size(), c.torn.size()); ++i) {
            EXPECT_EQ(found[i].channel, c.torn[i].channel);
            EXPECT_EQ(found[i].counts, c.torn[i].counts);
            EXPECT_EQ(found[i].asked, c.torn[i].asked);
            EXPECT_EQ(found[i].left, c.torn[i].left);
        }
    }
}

// The period SLEEP stops began on the counts of its start, and at some
// oscillators that start came after an update less than a period before:
// a range is judged at each of its oscillators through every count that
// could be running. LED0 from 1500 counts to 3000 (both from count 0),
// 0.3 periods of 25 MHz before SLEEP.
TEST(CheckAcrossARange, SleepSoonAfterAnUpdateIsJudgedAtEveryOscillatorInside)
{
    const BusTime sleep = T0 + static_cast<BusTime>(20.07 * period_ns(25e6));
    const BusTime update = sleep - static_cast<BusTime>(0.3 * period_ns(25e6));
    const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) + led0(T0, 1500) +
                          led0(update, 3000) + write(sleep, {0x00, 0x30}) + write(sleep + 10 * MS, {0x00, 0x30});
    const check::Rule no_cut{check::Kind::NoCut, "--no-cut"};
    const check::Break b = caught_between(t, {no_cut}, "23e6", "27e6");
    ASSERT_GT(b.oscillator_hz, 23e6);
    ASSERT_LT(b.oscillator_hz, 27e6);
    // At that oscillator, by the datasheet's arithmetic: the period the
    // stop falls in, the counts it began on, and how far into it the stop
    // is; ON is 0, so that many counts of the pulse have run.
    const double p = period_ns(b.oscillator_hz), since = static_cast<double>(b.at - T0);
    const double start = T0 + std::floor(since / p) * p;
    const unsigned counts = start >= static_cast<double>(update) ? 3000 : 1500;
    const double into = (static_cast<double>(b.at) - start) / p * 4096;
    EXPECT_EQ(b.asked, counts);
    EXPECT_NEAR(b.counts, into, 1.0);
    EXPECT_LT(into, counts) << "the pin was high";
    EXPECT_EQ(b.counts, 1u) << "the most cut of all the oscillators: one count of it ran";
    // And the check at that one oscillator agrees.
    char one[32];
    std::snprintf(one, sizeof one, "%.3f", b.oscillator_hz);
    EXPECT_FALSE(judged(t, {no_cut}, one).holds());
}

// The pin's polarity is the one a period began with, as its counts are
// (MODE2's INVRT, 7.3.2): the period a stop falls in is judged with it,
// also when the stop is a software reset, which clears INVRT.
TEST(CheckACut, ThePinIsJudgedWithTheINVRTItsPeriodBeganWith)
{
    const BusTime period = static_cast<BusTime>(period_ns(25e6));
    const struct {
        const char *name;
        std::string events;
        bool cut;
        unsigned ran;  // about, of a pin pulse of 4096 - 1000 counts
    } cases[] = {
        // Inverted, LED0 0..1000: the pin is high from count 1000 on; the
        // reset half way through period 10.
        {"a software reset half way through an inverted period",
         write(400000, {0x01, 0x14}) + led0(T0, 1000) +
             model::trace::event_line(
                 model::trace::transfer(T0 + 10 * period + period / 2, model::trace::Result::Ok, {{0x00, false, {0x06}}})),
         true, 1048},
        {"a software reset while the inverted pin is low",
         write(400000, {0x01, 0x14}) + led0(T0, 1000) +
             model::trace::event_line(
                 model::trace::transfer(T0 + 10 * period + period / 8, model::trace::Result::Ok, {{0x00, false, {0x06}}})),
         false, 0},
        // Not inverted, LED0 0..1500; INVRT set in period 10, SLEEP later in
        // it, 0.45 of the way, where the period's own pin is low.
        {"INVRT set inside the period SLEEP falls in",
         led0(T0, 1500) + write(T0 + 10 * period + period / 3, {0x01, 0x14}) +
             write(T0 + 10 * period + period * 45 / 100, {0x00, 0x30}),
         false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = model::trace::header_line({}) + write(300000, {0x00, 0x20}) + c.events +
                              write(T0 + 100 * MS, {0x00, 0x30});
        const check::Verdict v = judged(t, {{check::Kind::NoCut, "--no-cut"}}, "25e6");
        ASSERT_EQ(v.tallies[0].breaks.size(), c.cut ? 1u : 0u);
        if (!c.cut)
            continue;
        const check::Break &b = v.tallies[0].breaks[0];
        EXPECT_EQ(b.asked, 4096u - 1000) << "the inverted pin's pulse";
        EXPECT_NEAR(b.counts, c.ran, 12.0);
        EXPECT_EQ(b.cause, "a software reset");
    }
}

// A pulse the last period began on ON past OFF runs on into the next, and
// where that period, on new counts, turns the pin on at count 0 the two are
// one pulse: PRE_SCALE 121, LED0 from 3900 round to 100 (296 counts), then
// from 0 to 300: a pulse of 196 + 300 = 496 counts, 2421 us.
TEST(CheckAServo, APulseRunningIntoAnUpdatedPeriodIsOnePulse)
{
    const double p = 122.0 * 4096 / 25e6 * 1e9;
    const std::string t = model::trace::header_line({}) + write(100000, {0x00, 0x30}) + write(200000, {0xFE, 121}) +
                          write(300000, {0x00, 0x20}) + write(T0, {0x06, 0x3C, 0x0F, 0x64, 0x00}) +
                          write(T0 + static_cast<BusTime>(5.5 * p), {0x06, 0x00, 0x00, 0x2C, 0x01}) +
                          write(T0 + static_cast<BusTime>(12 * p), {0x01, 0x04});
    const check::Verdict v = judged(t, {check::servo_rule("0:1000-2000")}, "25e6");
    ASSERT_EQ(v.tallies[0].breaks.size(), 1u);
    const check::Break &b = v.tallies[0].breaks[0];
    EXPECT_EQ(b.counts, 496u);
    EXPECT_NEAR(b.high_us, 496 * p / 4096 / 1000, 1e-6);
    EXPECT_NEAR(static_cast<double>(b.at), T0 + 6 * p, 1.0) << "named by the period it runs into";
}
