// Several PCA9685s on one bus, against the datasheet: which chips an
// address reaches (their own, the LED All Call address and SUBADR1-3 as each
// chip has them enabled, 7.1.2-7.1.3; the general call's software reset,
// 7.6), what a read answered by several chips gives on an open-drain bus
// (the AND of their bytes), and a bus of chips kept in one file by several
// processes in turn.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "model/bus.h"
#include "model/replay.h"
#include "model/state_file.h"
#include "tests/bus_transfers.h"

namespace {

using model::Bus;
using model::ChipSpec;
using tests::Msg;
using tests::R;
using tests::transfer;
using tests::W;

constexpr std::uint8_t MODE1 = 0x00, SUBADR1 = 0x02, ALLCALLADR = 0x05, PRE_SCALE = 0xFE;
// MODE1 with SLEEP (so PRE_SCALE takes writes), and ALLCALL, SUB1, AI.
constexpr std::uint8_t ASLEEP = 0x10, ALLCALL = 0x01, SUB1 = 0x08, AI = 0x20;

struct Expect {
    std::size_t chip;  // its place on the bus
    std::uint8_t reg, value;
};

TEST(SeveralChips, AnAddressReachesTheChipsThatAnswerItAndAReadIsTheAndOfTheirBytes)
{
    const std::vector<ChipSpec> three = {{.address = 0x40}, {.address = 0x41}, {.address = 0x42}};
    const std::vector<ChipSpec> twins = {{.address = 0x40}, {.address = 0x40, .oscillator_hz = 24e6, .clash = true}};
    const struct {
        const char *name;
        std::vector<ChipSpec> chips;
        std::vector<std::vector<Msg>> before;  // each must be acknowledged
        std::vector<Msg> transfer;
        int rc;
        std::vector<std::uint8_t> read;  // what the transfer's reads give
        std::vector<Expect> after;
    } cases[] = {
        {"an all-call write reaches every chip with ALLCALL set and no other",
         three,
         {{{0x41, W, {MODE1, ASLEEP}}}},
         {{0x70, W, {PRE_SCALE, 0x79}}},
         0,
         {},
         {{0, PRE_SCALE, 0x79}, {1, PRE_SCALE, 0x1E}, {2, PRE_SCALE, 0x79}}},
        {"a sub-address reaches the chips with SUB1 set: a group",
         three,
         {{{0x40, W, {MODE1, ASLEEP | SUB1 | ALLCALL}}}, {{0x42, W, {MODE1, ASLEEP | SUB1}}}},
         {{0x71, W, {PRE_SCALE, 0x65}}},
         0,
         {},
         {{0, PRE_SCALE, 0x65}, {1, PRE_SCALE, 0x1E}, {2, PRE_SCALE, 0x65}}},
        {"a sub-address no chip has enabled is not acknowledged",
         three,
         {},
         {{0x71, W, {PRE_SCALE, 0x65}}},
         -ENXIO,
         {},
         {{0, PRE_SCALE, 0x1E}, {1, PRE_SCALE, 0x1E}, {2, PRE_SCALE, 0x1E}}},
        {"a read from the all-call address gives the AND of every chip's byte",
         three,
         {{{0x40, W, {PRE_SCALE, 0x79}}}, {{0x41, W, {PRE_SCALE, 0x1E}}}, {{0x42, W, {MODE1, ASLEEP}}}},
         {{0x70, W, {PRE_SCALE}}, {0x70, R, {0}}},
         0,
         {0x79 & 0x1E},
         {}},
        {"a block read from the all-call address ANDs byte by byte, each chip's pointer moving on",
         three,
         {{{0x70, W, {MODE1, 0x31}}}, {{0x41, W, {SUBADR1, 0xF0}}}},
         {{0x70, W, {SUBADR1}}, {0x70, R, {0, 0}}},
         0,
         {0xE2 & 0xF0, 0xE4},
         {}},
        {"the general call's software reset resets every chip, ALLCALL set or not",
         three,
         {{{0x40, W, {PRE_SCALE, 0x03}}}, {{0x41, W, {MODE1, 0x00}}}, {{0x42, W, {PRE_SCALE, 0x79}}}},
         {{0x00, W, {0x06}}},
         0,
         {},
         {{0, PRE_SCALE, 0x1E}, {1, MODE1, 0x11}, {2, PRE_SCALE, 0x1E}}},
        {"two chips jumpered alike both take a write",
         twins,
         {},
         {{0x40, W, {PRE_SCALE, 0x79}}},
         0,
         {},
         {{0, PRE_SCALE, 0x79}, {1, PRE_SCALE, 0x79}}},
        {"a chip that moved its SUBADR1 answers at the new one at the next START",
         three,
         {{{0x40, W, {MODE1, ASLEEP | SUB1}}}},
         {{0x40, W, {SUBADR1, 0xE6}}, {0x73, W, {PRE_SCALE, 0x50}}},
         0,
         {},
         {{0, PRE_SCALE, 0x50}, {0, SUBADR1, 0xE6}}},
        {"and no longer at the old one",
         three,
         {{{0x40, W, {MODE1, ASLEEP | SUB1}}}, {{0x40, W, {SUBADR1, 0xE6}}}},
         {{0x71, W, {PRE_SCALE, 0x50}}},
         -ENXIO,
         {},
         {{0, PRE_SCALE, 0x1E}}},
        {"a chip that moved its ALLCALLADR leaves the others' all-call",
         three,
         {{{0x40, W, {ALLCALLADR, 0xEC}}}},
         {{0x70, W, {PRE_SCALE, 0x40}}, {0x76, W, {PRE_SCALE, 0x41}}},
         0,
         {},
         {{0, PRE_SCALE, 0x41}, {1, PRE_SCALE, 0x40}, {2, PRE_SCALE, 0x40}}},
        {"a reserved register is refused by every chip it reaches: the transfer ends there",
         three,
         {},
         {{0x70, W, {0x50, 0x00}}},
         -EREMOTEIO,
         {},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(c.chips, 100000, {});
        for (const auto &t : c.before)
            ASSERT_EQ(transfer(bus, t), 0);
        std::vector<std::uint8_t> read;
        EXPECT_EQ(transfer(bus, c.transfer, &read), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(read, c.read);
        }
        for (const Expect &e : c.after)
            EXPECT_EQ(bus.chip(e.chip).read(e.reg), e.value)
                << "chip " << e.chip << " register 0x" << std::hex << int(e.reg);
    }
}

TEST(SeveralChips, TwoChipsAtOneAddressThatHoldDifferentBytesReadAsTheirAnd)
{
    // Jumpered alike, one of them kept its registers from before (set here
    // through its image): both acknowledge, and the master reads the AND.
    Bus bus({{.address = 0x40}, {.address = 0x40, .clash = true}}, 100000, {});
    Bus::Image image = bus.image();
    image.chips[1].regs[PRE_SCALE] = 0x79;
    bus.restore(image);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(transfer(bus, {{0x40, W, {PRE_SCALE}}, {0x40, R, {0}}}, &read), 0);
    EXPECT_EQ(read, std::vector<std::uint8_t>{0x1E & 0x79});
}

// Two chips of different oscillators, both woken and given the same
// counts through the all-call address: the same counts run a different
// pulse on each, clock / (4096 * (PRE_SCALE + 1)) apart.
TEST(SeveralChips, TheReplayRunsEveryChipAndTheSameCountsGiveEachChipItsOwnPulse)
{
    struct Pulse : model::Replay::Listener {
        double high_us = 0;
        void output(model::BusTime, unsigned channel, unsigned, double us) override
        {
            if (channel == 0)
                high_us = us;
        }
    } a, b;
    model::trace::Header header{.scl_hz = 100000,
                                .chips = {{.address = 0x40, .oscillator_hz = 25e6},
                                          {.address = 0x41, .oscillator_hz = 26e6}}};
    model::Replay replay(header, std::vector<model::Replay::Listener *>{&a, &b});
    using model::trace::transfer;
    using R_ = model::trace::Result;
    replay.step(transfer(300000, R_::Ok, {{.address = 0x70, .bytes = {PRE_SCALE, 121}}}));
    replay.step(transfer(600000, R_::Ok, {{.address = 0x70, .bytes = {MODE1, AI | ALLCALL}}}));
    // LED0 ON 0, OFF 307: 1.5 ms at 50 Hz and 25 MHz.
    replay.step(transfer(900000, R_::Ok, {{.address = 0x70, .bytes = {0x06, 0, 0, 0x33, 0x01}}}));
    replay.advance(2000000);
    EXPECT_NEAR(a.high_us, 307 * 1e6 / (25e6 / (4096.0 * 122)) / 4096, 1e-6);
    EXPECT_NEAR(b.high_us, 307 * 1e6 / (26e6 / (4096.0 * 122)) / 4096, 1e-6);
    EXPECT_EQ(replay.device(1).reg(PRE_SCALE), 121);
}

// A bus of four chips in one file, changed in turn by two holders (two
// processes of a command, each with its bus and its map of the file): each
// transaction writes only what changed, and every holder finds every
// chip as the last transaction left it.
TEST(SeveralChips, AFileOfChipsChangedInTurnByTwoHoldersKeepsEveryChip)
{
    char dir[] = "/tmp/chips-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/bus";
    const std::vector<ChipSpec> chips = {{.address = 0x40}, {.address = 0x41}, {.address = 0x44}, {.address = 0x7F}};
    Bus reference(chips, 100000, {}), first(chips, 100000, {}), second(chips, 100000, {});
    model::StateFile one(path, first);
    auto two = model::StateFile::attach(path, "the second holder");
    std::srand(7);
    for (int i = 0; i < 400; ++i) {
        const bool by_first = std::rand() % 3 != 0;  // runs of one holder, then the other
        Bus &bus = by_first ? first : second;
        model::StateFile &file = by_first ? one : *two;
        // A write to one chip, or (one in five) to the all-call address;
        // to any register up to LED15's, MODE1 and the sub-addresses among
        // them (so that who answers where moves too).
        const std::uint8_t address = std::rand() % 5 == 0 ? 0x70 : chips[std::rand() % chips.size()].address;
        const std::vector<Msg> t = {{address, W, {static_cast<std::uint8_t>(std::rand() % 70),
                                                  static_cast<std::uint8_t>(std::rand())}}};
        const int rc = file.with(bus, [&] { return transfer(bus, t); });
        ASSERT_EQ(rc, transfer(reference, t));
    }
    // Each holder, and a command that opens the file afresh.
    Bus later(chips, 100000, {});
    model::StateFile fresh(path, later);
    for (auto *holder : {&one, two.get(), &fresh}) {
        Bus &bus = holder == &one ? first : holder == two.get() ? second : later;
        holder->with(bus, [] {});
        for (std::size_t c = 0; c < chips.size(); ++c)
            EXPECT_EQ(bus.chip(c).image().regs, reference.chip(c).image().regs) << "chip " << c;
    }
    // A file of another bus's chips is refused, naming both.
    Bus other({{.address = 0x40}, {.address = 0x41}}, 100000, {});
    try {
        model::StateFile refused(path, other);
        ADD_FAILURE() << "opened";
    } catch (const model::StateError &e) {
        EXPECT_NE(std::string(e.what()).find("holds the chips of another bus (at 0x40 0x41 0x44 0x7f; this bus has "
                                              "0x40 0x41)"),
                  std::string::npos)
            << e.what();
    }
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
