// The virtual controller's device model against the datasheet's rules: the
// sequences that work, the wrong ones that go wrong as on a real chip, and
// what the outputs do when a trace is replayed through it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/bus.h"
#include "model/device.h"
#include "model/replay.h"
#include "model/state_file.h"
#include "tests/bus_transfers.h"

namespace {

using model::Bus;
using model::Outputs;
using model::Pca9685;
using tests::Msg;
using tests::R;
using tests::W;
using tests::transfer;

constexpr model::BusTime US = 1000;

struct Step {
    std::uint8_t reg, value;
    model::BusTime at;
};

Pca9685 after(std::initializer_list<Step> steps, Pca9685::Config config = {})
{
    Pca9685 d(config);
    for (const Step &s : steps)
        d.write(s.reg, s.value, s.at);
    return d;
}

TEST(Device, PowerOnState)
{
    const Pca9685 d;
    const std::pair<std::uint8_t, std::uint8_t> registers[] = {
        {0x00, 0x11}, {0x01, 0x04}, {0x02, 0xE2}, {0x03, 0xE4}, {0x04, 0xE8}, {0x05, 0xE0}, {0xFE, 0x1E}};
    for (const auto &[reg, value] : registers)
        EXPECT_EQ(d.read(reg), value) << "register " << int(reg);
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(d.read(0x09 + 4 * n), 0x10) << "LED" << n << "_OFF_H: full-off";
        EXPECT_EQ(d.read(0x06 + 4 * n), 0) << "LED" << n << "_ON_L";
    }
    EXPECT_EQ(d.outputs(0), Outputs::Asleep);
}

struct SequenceCase {
    const char *name;
    std::initializer_list<Step> steps;
    model::BusTime look_at;
    std::uint8_t mode1, prescale;
    Outputs outputs;
    std::uint64_t ignored;
};

TEST(Device, ModeAndPrescaleSequences)
{
    const SequenceCase cases[] = {
        {"wake, then sleep, prescale, wake, wait, restart",
         {{0x00, 0x00, 0}, {0x00, 0x10, 300 * US}, {0xFE, 19, 600 * US}, {0x00, 0x00, 900 * US},
          {0x00, 0xA1, 2900 * US}},
         3000 * US, 0x21, 19, Outputs::Running, 0},
        {"PRE_SCALE written while awake has no effect",
         {{0x00, 0x00, 0}, {0xFE, 19, 300 * US}},
         1000 * US, 0x00, 0x1E, Outputs::Running, 1},
        {"PRE_SCALE written while asleep takes",
         {{0xFE, 3, 0}}, 0, 0x11, 3, Outputs::Asleep, 0},
        {"the oscillator needs 500 us after SLEEP clears",
         {{0x00, 0x00, 0}}, 499 * US, 0x00, 0x1E, Outputs::OscillatorStarting, 0},
        {"EXTCLK sticks: writing 0 leaves it set, and without a clock nothing runs",
         {{0x00, 0x50, 0}, {0x00, 0x00, 300 * US}},
         5000 * US, 0x40, 0x1E, Outputs::NoClock, 0},
        {"a failed MODE1 read written back (0x7F, prescale, 0xFF, 0xFF)",
         {{0x00, 0x00, 0}, {0x00, 0x7F, 300 * US}, {0xFE, 19, 600 * US}, {0x00, 0xFF, 900 * US},
          {0x00, 0xFF, 2900 * US}},
         3000 * US, 0x7F, 19, Outputs::Asleep, 0},
        {"reserved registers and TestMode take no writes",
         {{0x46, 1, 0}, {0xF9, 1, 0}, {0xFF, 1, 0}}, 0, 0x11, 0x1E, Outputs::Asleep, 3},
        {"PRE_SCALE takes no value below 3: 0 reads back 3", {{0xFE, 0, 0}}, 0, 0x11, 3, Outputs::Asleep, 0},
        {"PRE_SCALE 2 reads back 3", {{0xFE, 2, 0}}, 0, 0x11, 3, Outputs::Asleep, 0},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Pca9685 d = after(c.steps);
        EXPECT_EQ(d.mode1(), c.mode1);
        EXPECT_EQ(d.reg(0xFE), c.prescale);
        EXPECT_EQ(d.outputs(c.look_at), c.outputs);
        EXPECT_EQ(d.ignored_writes(), c.ignored);
    }
    EXPECT_EQ(after({{0x46, 1, 0}}).read(0x46), 0);
    // Channels running, then asleep (RESTART set), then awake on a 10 MHz
    // external clock: RESTART still holds them.
    const Pca9685 extclk = after({{0x00, 0x00, 0}, {0x09, 0x08, 600 * US}, {0x00, 0x10, 1000 * US},
                                  {0x00, 0x50, 1100 * US}, {0x00, 0x40, 1200 * US}},
                                 {25e6, 10e6});
    EXPECT_EQ(extclk.mode1(), 0xC0);
    EXPECT_EQ(extclk.outputs(5000 * US), Outputs::AwaitingRestart) << "EXTCLK: a pending RESTART holds the outputs";
    // Bits that read 0 whatever is written to them.
    const struct {
        std::uint8_t reg, written, reads;
    } read_only_zero[] = {
        {0x01, 0xFF, 0x1F},  // MODE2's bits 7:5 are reserved and read 0 (7.3.2, Table 6)
        {0x02, 0xE3, 0xE2},  // bit 0 of SUBADR1-3 and ALLCALLADR, the R/W position (7.3.6, 7.3.7)
        {0x05, 0xE1, 0xE0},
        {0x07, 0xFF, 0x1F},  // bits 7:5 of LEDn_ON_H and LEDn_OFF_H are reserved (7.3.3)
        {0x09, 0xEF, 0x0F},
    };
    for (const auto &c : read_only_zero)
        EXPECT_EQ(after({{c.reg, c.written, 0}}).read(c.reg), c.reads) << "register " << int(c.reg);
}

TEST(Device, RestartAfterSleepingWhileChannelsRan)
{
    // LED0 running at half duty, then put to sleep: the chip sets RESTART.
    Pca9685 d = after({{0x00, 0x00, 0}, {0x09, 0x08, 600 * US}, {0x00, 0x10, 1000 * US}});
    EXPECT_EQ(d.mode1(), 0x90);
    d.write(0x00, 0x00, 1100 * US);  // wake: RESTART still set, channels held
    EXPECT_EQ(d.mode1(), 0x80);
    EXPECT_EQ(d.outputs(1700 * US), Outputs::AwaitingRestart);
    d.write(0x00, 0x80, 1200 * US);  // too early: the oscillator is not up
    EXPECT_EQ(d.mode1(), 0x80);
    EXPECT_EQ(d.ignored_writes(), 1u);
    d.write(0x00, 0x80, 1700 * US);
    EXPECT_EQ(d.mode1(), 0x00);
    EXPECT_EQ(d.outputs(1700 * US), Outputs::Running);
}

TEST(Device, ChannelHighTime)
{
    struct {
        std::uint8_t on_l, on_h, off_l, off_h;
        unsigned high_counts;
    } cases[] = {
        {0x00, 0x00, 0xFF, 0x0F, 4095},  // off at 4095
        {0x00, 0x00, 0x00, 0x00, 0},     // on and off at 0: never high
        {0x00, 0x10, 0x00, 0x00, 4096},  // full-on
        {0x00, 0x10, 0x00, 0x10, 0},     // full-off wins over full-on
        {0xA0, 0x0F, 0x64, 0x00, 196},   // on at 4000, off at 100: wraps round the period
        {0x00, 0xE0, 0x00, 0xE3, 768},   // reserved bits 7:5 read 0 and count for nothing
    };
    for (const auto &c : cases) {
        const Pca9685 d = after({{0x0A, c.on_l, 0}, {0x0B, c.on_h, 0}, {0x0C, c.off_l, 0}, {0x0D, c.off_h, 0}});
        EXPECT_EQ(d.channel(1).high_counts, c.high_counts);
    }
    // 4095 counts at prescale 19 of 25 MHz: 4095 * 20 / 25 MHz.
    EXPECT_DOUBLE_EQ(after({{0x08, 0xFF, 0}, {0x09, 0x0F, 0}, {0xFE, 19, 0}}).high_time_us(0), 3276.0);
}

TEST(Device, AllLedLoadsEveryChannelAndReadsZero)
{
    const Pca9685 d = after({{0xFC, 0x34, 0}, {0xFD, 0x02, 0}});
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(d.channel(n).off, 0x0234u) << n;
    EXPECT_EQ(d.read(0xFC), 0);
}

TEST(Device, OutputFrequencyFollowsTheOscillator)
{
    // The 0.92 correction aims for chips that run fast: at 27 MHz prescale 19
    // gives close to the 330 Hz the exerciser asks for.
    EXPECT_NEAR(after({{0xFE, 19, 0}}).frequency_hz(), 305.18, 0.01);
    EXPECT_NEAR(after({{0xFE, 19, 0}}, {27e6, 0}).frequency_hz(), 329.59, 0.01);
    // The chip raises prescale values below 3 to 3.
    EXPECT_EQ(after({{0xFE, 0, 0}}).prescale(), 3u);
    // With EXTCLK, the clock on the pin.
    EXPECT_NEAR(after({{0x00, 0x50, 0}, {0xFE, 9, 0}}, {25e6, 10e6}).frequency_hz(), 244.14, 0.01);
}

TEST(Bus, TransactionTimesOnTheWire)
{
    // UM10204 table 10, in ns: tBUF, tHD;STA, tLOW, tSU;STA, tSU;STO of
    // each speed mode; SCL low for half a period or tLOW, whichever is
    // longer. A write is tBUF + tHD;STA, 27 periods, and the STOP (an SCL
    // low phase and tSU;STO); a read is 36 periods and a repeated START
    // (a low phase, tSU;STA and tHD;STA) more.
    const struct {
        unsigned scl;
        model::BusTime period, buf, hd_sta, low, su_sta, su_sto;
    } modes[] = {
        {100000, 10000, 4700, 4000, 5000, 4700, 4000},  // standard: half of 10 us is above tLOW's 4.7
        {400000, 2500, 1300, 600, 1300, 600, 600},      // fast: tLOW's 1.3 us is above half of 2.5
        {700000, 1429, 500, 260, 715, 260, 260},        // fast-mode plus; 1428.57 ns to the nearest
        {1000000, 1000, 500, 260, 500, 260, 260},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.scl);
        const model::SmbusTiming t(m.scl);
        EXPECT_EQ(t.write_byte_data(), m.buf + m.hd_sta + 27 * m.period + m.low + m.su_sto);
        EXPECT_EQ(t.read_byte_data(),
                  m.buf + m.hd_sta + 36 * m.period + (m.low + m.su_sta + m.hd_sta) + m.low + m.su_sto);
        EXPECT_EQ(t.low_ns, m.low);
        EXPECT_GE(t.high_ns, m.scl <= 100000 ? 4000 : m.scl <= 400000 ? 600 : 260) << "tHIGH";
    }
}

TEST(Bus, AnotherAddressReachesNobody)
{
    Bus bus(100000, {}, {});
    EXPECT_EQ(bus.write_byte_data(0x40, 0x00, 0x00), -1);
    EXPECT_EQ(bus.read_byte_data(0x40, 0x00), -1);
    EXPECT_EQ(bus.device().mode1(), 0x11) << "a write to another address reaches nobody";
    EXPECT_EQ(bus.write_byte_data(0x7F, 0x00, 0x00), 0);
    EXPECT_EQ(bus.read_byte_data(0x7F, 0x00), 0x00);
    EXPECT_EQ(bus.failures(), 2u);
    // Unanswered: the address byte alone; answered: the whole transfer.
    EXPECT_EQ(bus.now(), 2 * (90000 + 17700) + 287700 + 391400);
}

TEST(Bus, InjectedFaults)
{
    Bus every_third(100000, {}, {false, 3, false});
    int failed = 0;
    for (int i = 0; i < 9; ++i)
        failed += every_third.write_byte_data(0x7F, 0x06, 1) == -1;
    EXPECT_EQ(failed, 3);

    Bus reads(100000, {}, {false, 0, true});
    EXPECT_EQ(reads.write_byte_data(0x7F, 0x00, 0x00), 0);
    EXPECT_EQ(reads.read_byte_data(0x7F, 0x00), -1);
}


TEST(Chip, AnswersAtItsAddressTheAllCallAndEnabledSubAddressesAndTheGeneralCall)
{
    const struct {
        const char *name;
        std::uint8_t mode1;  // written first, through the chip's own address
        std::uint8_t address;
        bool read;
        int rc;
    } cases[] = {
        {"its own address", 0x11, 0x7F, R, 0},
        {"the all-call address, ALLCALL set at power-on", 0x11, 0x70, R, 0},
        {"the all-call address, ALLCALL clear", 0x10, 0x70, R, -ENXIO},
        {"SUBADR1, SUB1 clear", 0x11, 0x71, R, -ENXIO},
        {"SUBADR1, SUB1 set", 0x19, 0x71, R, 0},
        {"SUBADR3, SUB3 set", 0x13, 0x74, W, 0},
        {"the general call, written", 0x11, 0x00, W, 0},
        {"the general call, read", 0x11, 0x00, R, -ENXIO},
        {"another address", 0x11, 0x40, R, -ENXIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(100000, {}, {});
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x00, c.mode1}}}), 0);
        EXPECT_EQ(transfer(bus, {{c.address, c.read, {}}}), c.rc);
    }
}

TEST(Chip, ThePointerMovesOnWithAIAndRollsOverAsTheDatasheetSays)
{
    const struct {
        const char *name;
        std::uint8_t mode1;
        std::vector<std::uint8_t> write;  // pointer, then data
        std::vector<std::pair<std::uint8_t, std::uint8_t>> registers;
    } cases[] = {
        {"a channel's four registers", 0x31, {0x06, 0x01, 0x02, 0x03, 0x04},
         {{0x06, 0x01}, {0x07, 0x02}, {0x08, 0x03}, {0x09, 0x04}}},
        // MODE1 gets a value its set-up did not give it: SUB3 set.
        {"past LED15_OFF_H to MODE1", 0x31, {0x45, 0x0F, 0x33}, {{0x45, 0x0F}, {0x00, 0x33}}},
        {"from PRE_SCALE round to MODE1", 0x31, {0xFE, 0x42, 0x33}, {{0xFE, 0x42}, {0x00, 0x33}}},
        {"without AI, every byte to one register", 0x11, {0x06, 0x01, 0x02, 0x03}, {{0x06, 0x03}, {0x07, 0x00}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(100000, {}, {});
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x00, c.mode1}}}), 0);
        EXPECT_EQ(transfer(bus, {{0x7F, W, c.write}}), 0);
        for (const auto &[reg, value] : c.registers)
            EXPECT_EQ(bus.device().read(reg), value) << "register " << int(reg);
    }
    // A reserved register is not acknowledged as the pointer.
    Bus bus(100000, {}, {});
    EXPECT_EQ(transfer(bus, {{0x7F, W, {0x46, 0x01}}}), -EREMOTEIO);
}

TEST(Chip, AWriteLongerThanTheRegistersLeavesEachWithItsLastByte)
{
    // Five rounds from LED0_ON_L, with AI: the 64 LED registers, then past
    // LED15_OFF_H round MODE1 to ALLCALLADR; 320 bytes for the outputs
    // (held for the STOP), 350 in all, one STOP.
    Bus bus(100000, {}, {});
    ASSERT_EQ(transfer(bus, {{0x7F, W, {0x00, 0x21}}}), 0);
    std::vector<std::uint8_t> write = {0x06};
    for (std::uint8_t round = 1; round <= 5; ++round) {
        write.insert(write.end(), 64, round);
        write.insert(write.end(), {0x21, 0x04, 0xE2, 0xE4, 0xE8, 0xE0});
    }
    EXPECT_EQ(transfer(bus, {{0x7F, W, write}}), 0);
    for (unsigned reg = 0x06; reg <= 0x45; ++reg)
        EXPECT_EQ(bus.device().read(static_cast<std::uint8_t>(reg)), 5) << "register " << reg;

    // One that sets OCH on its way round: the 64 LED registers at 0x11
    // (held for the STOP), MODE1 and MODE2 with OCH, the addresses, then
    // LED0's four again, which change at the fourth's ACK. Each ends with
    // its last byte: LED0 aa 05 bb 06, the other channels 0x11.
    Bus och(100000, {}, {});
    ASSERT_EQ(transfer(och, {{0x7F, W, {0x00, 0x21}}}), 0);
    std::vector<std::uint8_t> rolled = {0x06};
    rolled.insert(rolled.end(), 64, 0x11);
    rolled.insert(rolled.end(), {0x21, 0x0C, 0xE2, 0xE4, 0xE8, 0xE0, 0xAA, 0x05, 0xBB, 0x06});
    EXPECT_EQ(transfer(och, {{0x7F, W, rolled}}), 0);
    const std::uint8_t led0[] = {0xAA, 0x05, 0xBB, 0x06};
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(och.device().read(static_cast<std::uint8_t>(0x06 + i)), led0[i]) << "LED0 register " << i;
    for (unsigned reg = 0x0A; reg <= 0x45; ++reg)
        EXPECT_EQ(och.device().read(static_cast<std::uint8_t>(reg)), 0x11) << "register " << reg;

    // The same through ALL_LED: from ALL_LED_ON_L (held for the STOP), on
    // past PRE_SCALE (written while asleep) round to MODE1, MODE2 with OCH,
    // and LED0's four: LED0 gets its own last bytes, every other channel
    // ALL_LED's.
    Bus all(100000, {}, {});
    ASSERT_EQ(transfer(all, {{0x7F, W, {0x00, 0x31}}}), 0);
    std::vector<std::uint8_t> through = {0xFA, 0x22, 0x01, 0x33, 0x02, 0x1E,
                                         0x21, 0x0C, 0xE2, 0xE4, 0xE8, 0xE0, 0xAA, 0x05, 0xBB, 0x06};
    EXPECT_EQ(transfer(all, {{0x7F, W, through}}), 0);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(all.device().read(static_cast<std::uint8_t>(0x06 + i)), led0[i]) << "LED0 register " << i;
    const std::uint8_t rest[] = {0x22, 0x01, 0x33, 0x02};
    for (unsigned n = 1; n < 16; ++n)
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(all.device().read(static_cast<std::uint8_t>(0x06 + 4 * n + i)), rest[i])
                << "LED" << n << " register " << i;
}

TEST(Chip, AReadFollowsThePointerWithAIOrStaysOnOneRegister)
{
    for (const bool ai : {true, false}) {
        SCOPED_TRACE(ai ? "AI set" : "AI clear");
        Bus bus(100000, {}, {});
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x00, static_cast<std::uint8_t>(ai ? 0x31 : 0x11)}}}), 0);
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x06, 0x0A, 0x0B, 0x0C, 0x0D}}}), 0);
        std::vector<std::uint8_t> got;
        // The pointer, then a repeated START and four bytes read.
        EXPECT_EQ(transfer(bus, {{0x7F, W, {0x06}}, {0x7F, R, {0, 0, 0, 0}}}, &got), 0);
        const std::vector<std::uint8_t> expected =
            ai ? std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D} : std::vector<std::uint8_t>{0x0D, 0x0D, 0x0D, 0x0D};
        EXPECT_EQ(got, expected);
    }
}

TEST(Chip, ABlockOfCountsReachesTheOutputsAtItsStopOrWithOCHAtItsFourthAck)
{
    for (const bool och : {false, true}) {
        SCOPED_TRACE(och ? "OCH set" : "OCH clear");
        Pca9685 d;
        d.select(0x7F, false, 0x7F);
        d.receive(0x00, 0);
        d.receive(0x21, 0);  // awake, AI
        d.receive(och ? 0x0C : 0x04, 0);  // MODE2: OUTDRV, OCH
        d.stop(0);
        // LED0 767 -> 768 as one block: ON_L, ON_H, OFF_L, OFF_H.
        for (const std::uint16_t off : {767, 768}) {
            d.select(0x7F, false, 0x7F);
            d.receive(0x06, 0);
            for (const int b : {0, 0, off & 0xFF, off >> 8})
                d.receive(static_cast<std::uint8_t>(b), 0);
            if (off == 768) {
                EXPECT_EQ(d.channel(0).high_counts, och ? 768u : 767u) << "before the STOP";
            }
            d.stop(0);
        }
        EXPECT_EQ(d.channel(0).high_counts, 768u);
    }
}

TEST(Chip, TheSoftwareResetOverTheGeneralCallRestoresThePowerOnState)
{
    // 7.6: the general call address, then one data byte, 06h, which alone
    // is acknowledged, then the STOP. A byte the chip does not acknowledge
    // (another first byte, or any byte after the first) is a SWRST Call
    // Abort: no reset.
    const struct {
        const char *name;
        std::vector<std::uint8_t> data;
        int rc;
        bool reset;
    } cases[] = {
        {"06h, then the STOP: reset", {0x06}, 0, true},
        {"07h is not SWRST", {0x07}, -EREMOTEIO, false},
        {"04h is not SWRST", {0x04}, -EREMOTEIO, false},
        {"05h then 06h: the first byte is not 06h", {0x05, 0x06}, -EREMOTEIO, false},
        {"06h twice: the second byte is not acknowledged, the call aborts", {0x06, 0x06}, -EREMOTEIO, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(100000, {}, {});
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x00, 0x50}}}), 0);  // SLEEP and the sticky EXTCLK
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0xFE, 0x13}}}), 0);
        ASSERT_EQ(transfer(bus, {{0x7F, W, {0x09, 0x08}}}), 0);  // LED0 out of full-off
        EXPECT_EQ(transfer(bus, {{0x00, W, c.data}}), c.rc);
        EXPECT_EQ(bus.device().mode1(), c.reset ? 0x11 : 0x50);
        EXPECT_EQ(bus.device().reg(0xFE), c.reset ? 0x1E : 0x13);
        EXPECT_EQ(bus.device().channel(0).full_off, c.reset);
    }
}

TEST(Bus, ATransferTakesItsBytesOnTheWire)
{
    // At 100 kHz: 90 us a byte, address bytes included; tBUF + tHD;STA and
    // the STOP (tLOW + tSU;STO) once a transfer, 17.7 us; 13.7 us a repeated
    // START.
    Bus bus(100000, {}, {});
    std::vector<std::uint8_t> got;
    EXPECT_EQ(transfer(bus, {{0x7F, W, {0x06, 0, 0, 0xFF, 0x0F}}}), 0);
    const model::BusTime block = 6 * 90000 + 17700;
    EXPECT_EQ(bus.now(), block);
    EXPECT_EQ(transfer(bus, {{0x7F, W, {0x06}}, {0x7F, R, {0, 0, 0, 0}}}, &got), 0);
    EXPECT_EQ(bus.now(), block + 7 * 90000 + 17700 + 13700);
    // Nobody at the second message's address: the transfer ends there.
    EXPECT_EQ(transfer(bus, {{0x7F, W, {0x06}}, {0x40, R, {0}}}), -ENXIO);
    EXPECT_EQ(bus.now(), block + (7 + 3) * 90000 + 2 * 17700 + 2 * 13700);
}

TEST(StateFile, AChipReadsBackAsStoredAndABadFileIsRefusedWhole)
{
    Bus bus(100000, {}, {});
    std::vector<std::uint8_t> data = {0x00, 0x21};
    model::Message m{0x7F, false, data.data(), data.size()};
    ASSERT_EQ(bus.transfer(&m, 1), 0);
    namespace state_layout = model::state_layout;
    const auto bytes = model::encode_state(bus);
    const Bus::Image back = model::decode_state(bytes.data(), bytes.size()).image;
    EXPECT_EQ(back.chips.at(0).regs, bus.image().chips.at(0).regs);
    EXPECT_EQ(back.now, bus.now());
    EXPECT_EQ(back.transfers, 1u);

    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto b = bytes;
        b[at] = value;
        return b;
    };
    // A file whole and sealed, of a bus at `now` whose chip woke at `woke_at`.
    const auto timed = [&](model::BusTime now, model::BusTime woke_at) {
        Bus::Image image = bus.image();
        image.now = now;
        image.chips.at(0).woke_at = woke_at;
        Bus other(100000, {}, {});
        other.restore(image);
        return model::encode_state(other);
    };
    const struct {
        const char *name;
        std::vector<std::uint8_t> bytes;
        const char *says;
    } cases[] = {
        {"cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), "wrong size"},
        {"another file", changed(0, 'X'), "not a virtual PCA9685 state file"},
        {"another version", changed(16, 1), "another version"},
        {"a register changed", changed(state_layout::SLOTS + state_layout::SLOT_HEAD + 24 + 6, 0x55), "checksum"},
        // The bus's last field.
        {"the failure count changed", changed(state_layout::SLOTS + state_layout::SLOT_HEAD + 23, 0x01), "checksum"},
        {"no current slot", changed(state_layout::CURRENT, 2), "current slot"},
        {"no chips", changed(state_layout::CHIPS, 0), "chips"},
        {"a chip nowhere", changed(state_layout::ADDRESSES, 0x20), "addresses"},
        // Times on the bus clock, from power-on at 0; a chip wakes (SLEEP
        // clears) at a byte of a transfer, before the bus's time at its end.
        {"a chip woken after the bus's time", timed(bus.now(), bus.now() + 1), "times"},
        {"a bus time before power-on", timed(-1, -1), "times"},
        {"a chip woken before power-on", timed(bus.now(), -2), "times"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model::decode_state(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << "read";
        } catch (const model::StateError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// Processes killed at any moment in their transactions on one file: each
// writes LED0's four registers with one value in one transfer. The file is
// never refused, never holds a transfer half-stored, and its lock is free
// again however its holder died.
TEST(StateFile, AProcessKilledAtAnyMomentLeavesTheLastWholeTransaction)
{
    char dir[] = "/tmp/state-kill-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/chip";
    Bus bus(1000000, {}, {});
    model::StateFile file(path, bus);  // held open throughout, as a longer-lived process would
    // One whole transaction first: a child killed before it stored any
    // leaves this, not the power-on full-off of LED0_OFF_H.
    const auto store_led0 = [&](Bus &on, model::StateFile &f, std::uint8_t v) {
        std::uint8_t data[] = {0x00, 0x20, 0x06, v, v, v, v};  // MODE1 AI, then LED0 from its ON_L
        model::Message set_ai{0x7F, false, data, 2}, led{0x7F, false, data + 2, 5};
        f.with(on, [&] { on.transfer(&set_ai, 1); on.transfer(&led, 1); });
    };
    store_led0(bus, file, 0);
    std::srand(1);
    std::uint64_t last_transfers = 0;
    for (int run = 0; run < 60; ++run) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            Bus mine(1000000, {}, {});
            model::StateFile shared(path, mine);
            for (std::uint8_t v = 1;; ++v)
                store_led0(mine, shared, v);
        }
        usleep(static_cast<useconds_t>(200 + std::rand() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        SCOPED_TRACE("run " + std::to_string(run));
        file.with(bus, [] {});  // the lock is free
        const Bus::Image now = bus.image();
        const auto &regs = now.chips.at(0).regs;
        // ON and OFF alike (the high bytes keep their five bits).
        EXPECT_TRUE(regs[0x06] == regs[0x08] && regs[0x07] == regs[0x09]) << "LED0 half-stored";
        EXPECT_GE(bus.transfers(), last_transfers);
        EXPECT_EQ(bus.transfers() % 2, 0u) << "a transaction's two transfers stored apart";
        last_transfers = bus.transfers();
        // And a process that opens the file now, alone or not, reads it whole.
        Bus later(1000000, {}, {});
        model::StateFile again(path, later);
        again.with(later, [] {});
        EXPECT_EQ(later.image(), bus.image());
    }
    EXPECT_GT(last_transfers, 0u);
    unlink(path.c_str());
    rmdir(dir);
}

// Every call the replay makes, as text.
struct Recorder : model::HalfWrittenPeriods {
    void counter(model::BusTime at, bool running, double period_ns) override
    {
        calls.push_back("counter " + std::to_string(at) + (running ? " runs, period " : " stops, period ") +
                        std::to_string(static_cast<long>(period_ns)));
        HalfWrittenPeriods::counter(at, running, period_ns);
    }
    void output(model::BusTime at, unsigned channel, unsigned high_counts, double high_us) override
    {
        calls.push_back("LED" + std::to_string(channel) + " " + std::to_string(high_counts) + " at " +
                        std::to_string(at));
        HalfWrittenPeriods::output(at, channel, high_counts, high_us);
    }
    void torn(model::BusTime at, unsigned channel, unsigned before) override
    {
        calls.push_back("LED" + std::to_string(channel) + " torn at " + std::to_string(at) + ", from " +
                        std::to_string(before));
        HalfWrittenPeriods::torn(at, channel, before);
    }
    void whole(model::BusTime at, unsigned channel, unsigned asked) override
    {
        calls.push_back("LED" + std::to_string(channel) + " whole at " + std::to_string(at) + ", on " +
                        std::to_string(asked));
        HalfWrittenPeriods::whole(at, channel, asked);
    }
    std::vector<std::string> calls;
};

model::trace::Event transfer(model::BusTime at, std::vector<model::trace::Message> messages,
                            model::trace::Result result = model::trace::Result::Ok, std::size_t wire = 0)
{
    model::trace::Event e = model::trace::transfer(at, result, std::move(messages));
    if (wire)
        e.wire = wire;
    return e;
}

model::trace::Event write(model::BusTime at, std::uint8_t reg, std::uint8_t value)
{
    return transfer(at, {{.address = 0x7F, .bytes = {reg, value}}});
}

TEST(Replay, AnUpdateWrittenByteByByteRunsAHalfWrittenCountBetweenItsStops)
{
    // LED0's off-count 767 -> 768, one register a transaction: between the
    // STOPs of LED0_OFF_L and LED0_OFF_H it holds 0x300's low byte with
    // 0x2FF's high byte, 0x200 = 512. The counter is off while every
    // output is full-off and starts from 0 when LED0 leaves it; at power-on
    // PRE_SCALE (30) a period starts every 31 * 4096 / 25 MHz after that,
    // and the second one starts in the window.
    const model::trace::Event trace[] = {
        write(300 * US, 0x00, 0x00),               // wake, acknowledged at 291 us: the oscillator is up 500 us on
        write(1000 * US, 0x08, 0xFF),              // still full-off, which ignores the count: not torn
        write(1283 * US, 0x09, 0x02),              // 767, out of full-off: the counter starts
        write(6300 * US, 0x08, 0x00),              // 512: the period at 1283 + 5079.04 us starts on it
        write(6583 * US, 0x09, 0x03),              // 768
        write(6900 * US, 0x08, 0x01),              // 769, torn again, and left so
        transfer(7000 * US, {{.address = 0x7F, .bytes = {0x09, 0x00}}}, model::trace::Result::Lost),
        transfer(7100 * US, {{.address = 0x40, .bytes = {0x09, 0x00}}}, model::trace::Result::AddressNack, 1),
    };
    Recorder r;
    model::Replay replay({}, r);
    for (const model::trace::Event &e : trace)
        replay.step(e);
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "counter 1283000 runs, period 5079040",
                           "LED0 767 at 1283000",
                           "LED0 512 at 6300000",
                           "LED0 torn at 6300000, from 767",
                           "LED0 768 at 6583000",
                           "LED0 whole at 6583000, on 768",
                           "LED0 769 at 6900000",
                           "LED0 torn at 6900000, from 768",
                       }))
        << "a write the chip did not acknowledge, or to another address, changes nothing";
    EXPECT_EQ(r.updates, 1u);
    EXPECT_EQ(r.periods, 1u);
}

TEST(Replay, TheCounterIsOffWhileEveryOutputIsFullOff)
{
    // LEDn_OFF_H bit 4: "When all LED outputs are configured as 'always
    // OFF', the prescale counter and all associated PWM cycle timing logic
    // are disabled." An output whose ON and OFF counts are the same is
    // never high, but it is not full-off: the counter runs on.
    const struct {
        const char *name;
        std::vector<model::trace::Event> trace;  // after waking at 300 us
        std::vector<std::string> calls;
    } cases[] = {
        {"running, then every channel full-off again: the counter stops, and starts from 0 when one leaves it",
         {write(1000 * US, 0x09, 0x08), write(2000 * US, 0x09, 0x10), write(3000 * US, 0x09, 0x04)},
         {
             "counter 1000000 runs, period 5079040",
             "LED0 2048 at 1000000",
             "counter 2000000 stops, period 5079040",
             "LED0 0 at 2000000",
             "counter 3000000 runs, period 5079040",
             "LED0 1024 at 3000000",
         }},
        {"every channel at ON = OFF = 0 through ALL_LED_OFF_H, none full-off: the counter runs, and runs on",
         {write(1000 * US, 0xFD, 0x00), write(2000 * US, 0x09, 0x08), write(3000 * US, 0x09, 0x00),
          write(4000 * US, 0x09, 0x04)},
         {
             "counter 1000000 runs, period 5079040",
             "LED0 2048 at 2000000",
             "LED0 0 at 3000000",
             "LED0 1024 at 4000000",
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        model::Replay replay({}, r);
        replay.step(write(300 * US, 0x00, 0x00));
        for (const model::trace::Event &e : c.trace)
            replay.step(e);
        // The counter and the outputs; a count written one byte stays torn.
        std::vector<std::string> calls;
        for (const std::string &call : r.calls)
            if (call.find(" torn ") == std::string::npos && call.find(" whole ") == std::string::npos)
                calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(Replay, ADataByteNobodyAcknowledgedDoesNotReachTheChip)
{
    // LED0's four registers from LED0_ON_L with AI set, the transfer
    // NACKed where its wire count ends (the address byte counted): the
    // bytes acknowledged before are taken, the one not acknowledged and
    // those after it are not, and the Control register (7.2) moved on
    // with AI past those taken only.
    const struct {
        const char *name;
        std::size_t wire;
        std::uint8_t led0[4];
        std::uint8_t pointer;
    } cases[] = {
        {"at the register byte: nothing, the pointer past MODE1", 2, {0x00, 0x00, 0x00, 0x10}, 0x01},
        {"at the first data byte: the pointer alone", 3, {0x00, 0x00, 0x00, 0x10}, 0x06},
        {"at the third data byte: the first two", 5, {0x11, 0x02, 0x00, 0x10}, 0x08},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        model::Replay replay({}, r);
        replay.step(write(300 * US, 0x00, 0x20));
        replay.step(transfer(1000 * US, {{.address = 0x7F, .bytes = {0x06, 0x11, 0x22, 0x33, 0x04}}},
                             model::trace::Result::DataNack, c.wire));
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(replay.device().read(static_cast<std::uint8_t>(0x06 + i)), c.led0[i]) << "LED0 register " << i;
        EXPECT_EQ(replay.device().state().pointer, c.pointer);
    }
}

// On a recorded bus another device may take what the chip refuses: a
// general call of a byte other than SWRST's 06h is not acknowledged by
// the chip (7.6), and a transfer the trace records as acknowledged went on.
// The chip listens again from the next START.
TEST(Replay, AMessageAfterOneTheChipRefusedStillReachesIt)
{
    for (const std::vector<std::uint8_t> &call : {std::vector<std::uint8_t>{0x04}, {0x04, 0x06}}) {
        Recorder r;
        model::Replay replay({}, r);
        replay.step(write(300 * US, 0x00, 0x20));
        replay.step(transfer(1000 * US, {{.address = 0x00, .bytes = call}, {.address = 0x7F, .bytes = {0x00, 0x30}}}));
        EXPECT_EQ(replay.device().read(0x00), 0x30) << "MODE1 took SLEEP after a general call of " << call.size()
                                                     << " bytes";
        EXPECT_EQ(replay.device().prescale(), 0x1Eu) << "and no software reset";
    }
}

TEST(Replay, AnUpdateTakesEffectAtItsStopOrWithOCHOnceAllFourRegistersAreLoaded)
{
    // LED0's off-count 767 -> 768, ending at 10 ms. MODE2 (7.3.2), OCH set:
    // "Update on ACK requires all 4 PWM channel registers to be loaded
    // before outputs will change on the last ACK."
    const struct {
        const char *name;
        std::uint8_t mode2;
        std::vector<std::uint8_t> update;  // from LED0_ON_L or LED0_OFF_L
        std::vector<std::string> calls;
    } cases[] = {
        {"OCH clear, OFF_L and OFF_H: both at the STOP", 0x04, {0x08, 0x00, 0x03}, {"LED0 768 at 10000000"}},
        {"OCH set, OFF_L and OFF_H only: the outputs wait for ON_L and ON_H", 0x0C, {0x08, 0x00, 0x03}, {}},
        // OFF_H is the transfer's last byte: its ACK is the STOP's low
        // phase and set-up (9 us at 100 kHz) before the transfer's end.
        {"OCH set, all four: at the last ACK, whole", 0x0C, {0x06, 0x00, 0x00, 0x00, 0x03},
         {"LED0 768 at 9991000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        model::Replay replay({}, r);
        // Awake with AI, MODE2 as the case has it, LED0 at 767 (all four).
        for (const model::trace::Event &e :
             {write(300 * US, 0x00, 0x20), write(600 * US, 0x01, c.mode2),
              transfer(1000 * US, {{.address = 0x7F, .bytes = {0x06, 0x00, 0x00, 0xFF, 0x02}}})})
            replay.step(e);
        r.calls.clear();
        replay.step(transfer(10000 * US, {{.address = 0x7F, .bytes = c.update}}));
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST(Device, WithOCHSetRestartClearsOnceAChannelsFourRegistersAreLoaded)
{
    // Running, put to sleep (RESTART set), awake, OCH set: a single PWM
    // register leaves RESTART pending; the channel's fourth clears it.
    Pca9685 d = after({{0x00, 0x00, 0}, {0x09, 0x08, 600 * US}, {0x00, 0x10, 1000 * US}, {0x00, 0x00, 1100 * US},
                       {0x01, 0x0C, 1200 * US}});
    ASSERT_EQ(d.mode1(), 0x80);
    Bus bus(100000, {}, {});
    model::Bus::Image image = bus.image();
    image.chips.at(0) = d.image();
    bus.restore(image);
    for (std::uint8_t reg : {0x06, 0x07, 0x08}) {
        ASSERT_EQ(transfer(bus, {{0x7F, W, {reg, 0x00}}}), 0);
        EXPECT_EQ(bus.device().mode1() & 0x80, 0x80) << "register " << int(reg) << " alone";
    }
    ASSERT_EQ(transfer(bus, {{0x7F, W, {0x09, 0x04}}}), 0);
    EXPECT_EQ(bus.device().mode1() & 0x80, 0) << "the fourth";
    EXPECT_EQ(bus.device().channel(0).high_counts, 1024u);
}

}  // namespace
