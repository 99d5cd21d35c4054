// Start-up: library initialisation, bus open, MODE1, frequency; its messages
// and what it leaves on the bus when a step fails.
#include <gtest/gtest.h>

#include "src/exercise.h"
#include "expected_traffic.h"
#include "fake_bus.h"
#include "src/pca9685.h"

namespace {

struct StartupCase {
    const char *name;
    int setup_result;
    int open_result;
    const char *output;
    bool carries_on;
};

TEST(Startup, MessagesAndTrafficForEachOutcome)
{
    const StartupCase cases[] = {
        {"both come up", 0, 5, "", true},
        {"library fails", -1, 5, "init wiringPi error\n", true},
        {"bus fails", 0, -1, "init iic error!\n", false},
        {"both fail", -1, -1, "init wiringPi error\ninit iic error!\n", false},
    };
    for (const StartupCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_bus::reset({.setup_result = c.setup_result, .open_result = c.open_result});
        i2c_Fd = 1234;
        ::testing::internal::CaptureStdout();
        const bool started = exercise_startup();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(started, c.carries_on);
        EXPECT_EQ(i2c_Fd, c.open_result);

        // The bus is opened whatever the library's set-up said, at 0x7F.
        EXPECT_EQ(fake_bus::setup_calls(), (std::vector<std::string>{"wiringPiSetup", "wiringPiI2CSetup(0x7f)"}));
        const Transactions expected = c.carries_on ? expected::startup() : Transactions{};
        const std::string diff = first_difference(fake_bus::log(), expected);
        EXPECT_TRUE(diff.empty()) << diff;
        for (int fd : fake_bus::handles()) {
            if (fd != -1) {  // delay has no handle
                EXPECT_EQ(fd, c.open_result);
            }
        }
    }
}

// The start-up traffic up to and including its k-th register transfer,
// that transfer failing: a failed read returns 0xFF.
Transactions startup_until_failure(unsigned k)
{
    Transactions t;
    for (Transaction x : expected::startup()) {
        if (x.kind == Transaction::Delay) {
            t.push_back(x);
            continue;
        }
        if (--k == 0) {
            if (x.kind == Transaction::Read)
                x.value = 0xFF;
            t.push_back(x);
            return t;
        }
        t.push_back(x);
    }
    return t;
}

Transactions operator+(Transactions a, const Transactions &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Startup, AStepThatFailsIsTriedAgainFromTheModeReset)
{
    // Whichever of the six transfers fails once, the set-up starts over
    // 10 ms later and then goes through, with nothing printed.
    for (unsigned k = 1; k <= 6; ++k) {
        SCOPED_TRACE("transfer " + std::to_string(k) + " fails");
        fake_bus::reset({.failing = {k}});
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(exercise_startup());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        const std::string diff = first_difference(
            fake_bus::log(), startup_until_failure(k) + Transactions{Transaction::delay(10)} + expected::startup());
        EXPECT_TRUE(diff.empty()) << diff;
    }
}

TEST(Startup, AfterThreeFailedAttemptsItGivesUpBeforeAnyChannelIsWritten)
{
    // MODE1 never reads: three attempts, 10 ms apart, then the message.
    fake_bus::reset({.read_default = -1});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(exercise_startup());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "init pca9685 error\n");
    const Transactions attempt = startup_until_failure(2);
    const std::string diff = first_difference(fake_bus::log(), attempt + Transactions{Transaction::delay(10)} + attempt +
                                                                   Transactions{Transaction::delay(10)} + attempt);
    EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
