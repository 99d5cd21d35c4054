// The driver's bus traffic, operation by operation, against the recording bus.
#include <limits>

#include <gtest/gtest.h>

#include "expected_traffic.h"
#include "fake_bus.h"
#include "src/pca9685.h"

namespace {

class Driver : public ::testing::Test {
protected:
    void open(fake_bus::Config config = {})
    {
        fake_bus::reset(config);
        i2c_Fd = config.open_result;
    }
    void expect_bus(const Transactions &expected)
    {
        const std::string diff = first_difference(fake_bus::log(), expected);
        EXPECT_TRUE(diff.empty()) << diff;
    }
};

TEST_F(Driver, RegisterAccessIsOneTransactionOnTheStoredHandle)
{
    open({.setup_result = 0, .open_result = 7, .read_results = {0x5A, -1}});
    pca_write(0x00, 0x00);
    EXPECT_EQ(pca_read(0xFE), 0x5A);
    // A failed read is the library's -1 cut to a byte.
    EXPECT_EQ(pca_read(0x00), 0xFF);
    expect_bus({Transaction::write(0x00, 0x00), Transaction::read(0xFE, 0x5A), Transaction::read(0x00, 0xFF)});
    EXPECT_EQ(fake_bus::handles(), (std::vector<int>{7, 7, 7}));
}

TEST_F(Driver, WithNoBusEveryAccessStillGoesToTheLibraryWithMinusOne)
{
    open({.setup_result = 0, .open_result = -1, .read_results = {}, .read_default = -1, .write_result = -1});
    pca_write(0x06, 0x12);
    EXPECT_EQ(pca_read(0x06), 0xFF);
    pca_setpwm(0, 0, 4095);
    EXPECT_EQ(fake_bus::log().size(), 6u);
    for (int fd : fake_bus::handles())
        EXPECT_EQ(fd, -1);
}

struct PwmCase {
    unsigned channel, on, off;
    Transactions bus;
};

TEST_F(Driver, SetPwmWritesOnThenOffLowByteFirst)
{
    const PwmCase cases[] = {
        {0, 0, 4095, writes({{0x06, 0x00}, {0x07, 0x00}, {0x08, 0xFF}, {0x09, 0x0F}})},
        {6, 0, 675, writes({{0x1E, 0x00}, {0x1F, 0x00}, {0x20, 0xA3}, {0x21, 0x02}})},
        {15, 0, 3378, writes({{0x42, 0x00}, {0x43, 0x00}, {0x44, 0x32}, {0x45, 0x0D}})},
        // An off-count of 0 still writes the on registers first.
        {3, 0, 0, writes({{0x12, 0x00}, {0x13, 0x00}, {0x14, 0x00}, {0x15, 0x00}})},
        // Counts are not masked: bit 12 lands on the full-on / full-off bit.
        {1, 0x1000, 0x1000, writes({{0x0A, 0x00}, {0x0B, 0x10}, {0x0C, 0x00}, {0x0D, 0x10}})},
        {2, 0x0123, 0x0FED, writes({{0x0E, 0x23}, {0x0F, 0x01}, {0x10, 0xED}, {0x11, 0x0F}})},
    };
    for (const PwmCase &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " on " + std::to_string(c.on) + " off " +
                     std::to_string(c.off));
        open();
        pca_setpwm(static_cast<std::uint8_t>(c.channel), c.on, c.off);
        expect_bus(c.bus);
        // Writing the same values again repeats the four transactions.
        pca_setpwm(static_cast<std::uint8_t>(c.channel), c.on, c.off);
        EXPECT_EQ(fake_bus::log().size(), 8u);
    }
}

TEST_F(Driver, SetPwmAboveChannel15WritesNothing)
{
    // Channel 16 would reach ALL_LED_ON_L (0xFA) at 0x06 + 4 * 61, PRE_SCALE at 62.
    for (unsigned channel : {16u, 61u, 62u, 255u}) {
        open();
        pca_setpwm(static_cast<std::uint8_t>(channel), 0, 4095);
        EXPECT_TRUE(fake_bus::log().empty()) << "channel " << channel;
    }
}

TEST_F(Driver, SetFreqPrescaleFollowsTheCorrectedRate)
{
    const struct {
        float freq;
        unsigned prescale;
    } cases[] = {{330, 19}, {50, 132}, {100, 65}, {1000, 6}, {200, 32}, {1500, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        open();
        pca_setfreq(c.freq);
        expect_bus(expected::frequency(static_cast<std::uint8_t>(c.prescale), 0x00));
    }
}

TEST_F(Driver, SetFreqKeepsTheSavedModeBitsAroundSleep)
{
    // MODE1 as read -> sleep write, restore write, restart write.
    const struct {
        std::uint8_t mode, sleep, restore, restart;
    } cases[] = {
        {0x00, 0x10, 0x00, 0xA1},
        {0x01, 0x11, 0x01, 0xA1},
        {0x80, 0x10, 0x80, 0xA1},  // RESTART is not written back while going to sleep
        {0x20, 0x30, 0x20, 0xA1},
        {0x21, 0x31, 0x21, 0xA1},
        {0x0E, 0x1E, 0x0E, 0xAF},  // sub-address bits ride along
        {0xFF, 0x7F, 0xFF, 0xFF},  // a register that really holds 0xFF is no failed read
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        open({.setup_result = 0, .open_result = 3, .read_results = {c.mode}});
        pca_setfreq(330);
        expect_bus({Transaction::read(0x00, c.mode), Transaction::write(0x00, c.sleep), Transaction::write(0xFE, 19), Transaction::write(0x00, c.restore),
                    Transaction::delay(2), Transaction::write(0x00, c.restart)});
    }
}

TEST_F(Driver, SetFreqClampsThePrescaleToWhatTheChipCanTake)
{
    // Above about 1.66 kHz the prescale would fall below the chip's 3; below
    // about 25.9 Hz it would no longer fit in a byte (25.85 Hz rounds to 256).
    const struct {
        float freq;
        std::uint8_t prescale;
    } cases[] = {{2000, 3}, {1e6f, 3}, {std::numeric_limits<float>::max(), 3},
                 {26, 254}, {25.85f, 255}, {25, 255}, {1, 255}, {std::numeric_limits<float>::denorm_min(), 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        open();
        pca_setfreq(c.freq);
        expect_bus(expected::frequency(c.prescale, 0x00));
    }
}

TEST_F(Driver, SetFreqWritesNothingForAFrequencyThatIsNotOne)
{
    for (float freq : {0.0f, -0.0f, -50.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        open();
        EXPECT_FALSE(pca_setfreq(freq));
        EXPECT_TRUE(fake_bus::log().empty()) << freq;
    }
}

TEST_F(Driver, SetFreqStopsAtTheFirstFailedTransaction)
{
    // A failed MODE1 read is never written back: its 0xFF would set EXTCLK
    // and SLEEP for good. A failed write leaves the rest of the sequence out.
    const Transactions sequence = expected::frequency(19, 0x00);
    for (unsigned k = 1; k <= 5; ++k) {
        SCOPED_TRACE("transfer " + std::to_string(k) + " fails");
        open({.failing = {k}});
        EXPECT_FALSE(pca_setfreq(330));
        Transactions until(sequence.begin(), sequence.begin() + k + (k == 5));  // the delay comes before the 5th
        if (k == 1)
            until.back().value = 0xFF;
        expect_bus(until);
    }
    open();
    EXPECT_TRUE(pca_setfreq(330));
    expect_bus(sequence);
}

}  // namespace
