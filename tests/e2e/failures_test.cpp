// The exerciser when its start-up fails: each failure's message, exit
// status and traffic, and a message that survives a kill.
#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "expected_traffic.h"
#include "fixture.h"

namespace {

using namespace e2e;

struct FailureCase {
    const char *name;
    std::map<std::string, std::string> env;
    std::size_t stop_after;
    const char *output;
    int exit_status;
    Transactions traffic;
    const char *mode1;
    const char *prescale;
};

// A failed start-up attempt three times over, 10 ms apart.
Transactions three_attempts(const Transactions &attempt)
{
    return concat({attempt, {Transaction::delay(10)}, attempt, {Transaction::delay(10)}, attempt});
}

TEST(Failures, MessagesExitStatusAndTraffic)
{
    const FailureCase cases[] = {
        {"library initialisation fails", {{"VPCA9685_FAIL_SETUP", "1"}}, startup_transfers(),
         "init wiringPi error\n", 0, expected::startup(), "MODE1 0x21 AI ALLCALL", "PRE_SCALE 19,"},
        {"bus cannot be opened", {{"VPCA9685_FAIL_OPEN", "1"}}, 0, "init iic error!\n", 1, {},
         "MODE1 0x11 SLEEP ALLCALL", "PRE_SCALE 30,"},
        {"both fail", {{"VPCA9685_FAIL_SETUP", "1"}, {"VPCA9685_FAIL_OPEN", "1"}}, 0,
         "init wiringPi error\ninit iic error!\n", 1, {}, "MODE1 0x11 SLEEP ALLCALL", "PRE_SCALE 30,"},
        // Every step of the mode and frequency set-up must be taken before a
        // channel is written: on a wrong prescale the sweep would drive the
        // servos past their ends. Three attempts, 10 ms apart, then it stops.
        {"MODE1 read fails", {{"VPCA9685_FAIL_READS", "1"}}, 0, "init pca9685 error\n", 1,
         three_attempts({Transaction::write(0x00, 0x00), Transaction::read(0x00, 0xFF)}), "MODE1 0x00 -",
         "PRE_SCALE 30,"},
        // One NACK a start-up: each attempt loses its PRE_SCALE write, and
        // the chip is left asleep.
        {"every fourth transfer fails", {{"VPCA9685_FAIL_EVERY", "4"}}, 0, "init pca9685 error\n", 1,
         three_attempts({Transaction::write(0x00, 0x00), Transaction::read(0x00, 0x00),
                         Transaction::write(0x00, 0x10), Transaction::write(0xFE, 19)}),
         "MODE1 0x10 SLEEP", "PRE_SCALE 30,"},
        // Opening does not probe the address; every transfer then fails.
        {"no device answers", {{"VPCA9685_NO_DEVICE", "1"}}, 0, "init pca9685 error\n", 1,
         three_attempts({Transaction::write(0x00, 0x00)}), "MODE1 0x11 SLEEP ALLCALL", "PRE_SCALE 30,"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        if (c.stop_after)
            env["VPCA9685_STOP_AFTER"] = std::to_string(c.stop_after);
        const Result r = run_virtual(env, 10);
        EXPECT_TRUE(r.outcome.exited);
        EXPECT_EQ(r.outcome.exit_status, c.exit_status);
        EXPECT_EQ(r.outcome.out, c.output);
        EXPECT_EQ(r.outcome.err, "");
        const std::string diff = first_difference(e2e::trace_transactions(r.trace), c.traffic);
        EXPECT_TRUE(diff.empty()) << diff;
        EXPECT_EQ(summary_line(r.summary, "MODE1"), c.mode1);
        EXPECT_EQ(summary_line(r.summary, "PRE_SCALE").substr(0, 13), c.prescale);
    }
}

TEST(Failures, AStartUpMessageSurvivesTheProgramBeingKilled)
{
    // Standard output is a file here, so fully buffered: only a flush at
    // once gets the line out before the SIGKILL.
    const Result r = run_virtual({{"VPCA9685_FAIL_SETUP", "1"},
                                  {"VPCA9685_STOP_AFTER", std::to_string(startup_transfers() + 4)},
                                  {"VPCA9685_STOP_SIGNAL", std::to_string(SIGKILL)}});
    EXPECT_EQ(r.outcome.signal, SIGKILL);
    EXPECT_EQ(r.outcome.out, "init wiringPi error\n");
}

TEST(RealBus, WithoutAnI2CBusTheProgramSaysSoAndExits)
{
    struct stat st;
    if (stat("/dev/i2c-1", &st) == 0 || stat("/dev/i2c-0", &st) == 0)
        GTEST_SKIP() << "this machine has an I2C bus: the exerciser would drive it";
    const Outcome r = e2e::run(target(), {.virtual_controller = false});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "init iic error!\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
