// The exercise pattern, transaction by transaction, against the pattern
// built from its own table.
#include <map>

#include <gtest/gtest.h>

#include "exercise.h"
#include "expected_traffic.h"
#include "fake_bus.h"
#include "pca9685.h"

namespace {

class Cycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_bus::reset();
        i2c_Fd = 3;
    }
};

TEST_F(Cycle, OnePassIsExactlyThePattern)
{
    exercise_pass();
    const Transactions expected = expected::pass();
    ASSERT_EQ(expected.size(), expected::PASS_WRITES);
    const std::string diff = first_difference(fake_bus::log(), expected);
    EXPECT_TRUE(diff.empty()) << diff;
}

TEST_F(Cycle, PatternLandmarks)
{
    const auto writes = expected::pass_channel_writes();
    // First and last channel writes of a pass.
    EXPECT_EQ(writes.front().channel, 6u);
    EXPECT_EQ(writes.front().off, 675u);
    EXPECT_EQ(writes.back().channel, 3u);
    EXPECT_EQ(writes.back().off, 1u);

    exercise_pass();
    const Transactions &bus = fake_bus::log();
    // Phase 8 starts after six sweeps of 2704 steps and the companion write:
    // channel 1 <- 0, then channel 2 <- 0; phase 9 starts with 2 <- 4095.
    const std::size_t phase8 = (6 * 2704 + 1) * 4;
    const Transactions first_steps[] = {expected::channel_update(1, 0, 0), expected::channel_update(2, 0, 0)};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bus[phase8 + i], first_steps[0][i]);
        EXPECT_EQ(bus[phase8 + 4 + i], first_steps[1][i]);
    }
    const std::size_t phase9 = phase8 + 4095 * 8;
    EXPECT_EQ(bus[phase9 + 4 + 2], Transaction::write(0x10, 0xFF));
    EXPECT_EQ(bus[phase9 + 4 + 3], Transaction::write(0x11, 0x0F));
}

TEST_F(Cycle, EveryPassWritesTheSameAndLeavesTheSameCounts)
{
    exercise_pass();
    const Transactions first = fake_bus::log();
    fake_bus::reset();
    exercise_pass();
    const std::string diff = first_difference(fake_bus::log(), first);
    EXPECT_TRUE(diff.empty()) << diff;

    // Replaying the writes into a register file gives the counts a pass leaves.
    std::map<unsigned, unsigned> regs;
    for (const Transaction &t : fake_bus::log())
        regs[t.reg] = t.value;
    const std::map<unsigned, unsigned> off_after_pass = {{0, 4095}, {1, 1},    {2, 0},    {3, 1},
                                                         {4, 0},    {5, 4095}, {6, 3378}, {7, 3378},
                                                         {8, 3378}, {9, 3378}, {10, 3378}, {11, 3378}};
    for (const auto &[channel, off] : off_after_pass) {
        const unsigned base = 0x06 + 4 * channel;
        EXPECT_EQ(regs[base] | regs[base + 1] << 8, 0u) << "on-count of channel " << channel;
        EXPECT_EQ(regs[base + 2] | regs[base + 3] << 8, off) << "off-count of channel " << channel;
    }
    // Channels 12-15 are never written.
    for (unsigned reg = 0x36; reg <= 0x45; ++reg)
        EXPECT_EQ(regs.count(reg), 0u) << reg;
}

}  // namespace
