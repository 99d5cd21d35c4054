// The installed exerciser, unchanged, on the virtual chip: start-up and two
// whole passes against the traffic the pattern's own tables make, the
// chip's state after a pass, and pacing after the program was stopped.
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected_traffic.h"
#include "fixture.h"

namespace {

using namespace e2e;

class TwoPasses : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = new Result(run_virtual(
            {{"VPCA9685_STOP_AFTER", std::to_string(startup_transfers() + 2 * pass_transfers())}}));
    }
    static void TearDownTestSuite() { delete run_; }
    static Result *run_;
};
Result *TwoPasses::run_ = nullptr;

TEST_F(TwoPasses, BusTrafficIsStartUpThenThePatternTwice)
{
    EXPECT_TRUE(run_->outcome.exited);
    EXPECT_EQ(run_->outcome.exit_status, 0);
    EXPECT_EQ(run_->outcome.out, "");
    EXPECT_EQ(count(run_->trace, " w") + count(run_->trace, " r"), count(run_->trace, " w7f") + count(run_->trace, " r7f"))
        << "every message to 0x7f";
    const Transactions pass = expected::pass();
    const std::string diff =
        first_difference(e2e::trace_transactions(run_->trace), concat({expected::startup(), pass, pass}));
    EXPECT_TRUE(diff.empty()) << diff;
}

TEST_F(TwoPasses, ControllerEndsAPassAsThePatternLeavesIt)
{
    const std::string &s = run_->summary;
    const Counts after_pass[] = {{0, 4095}, {0, 1},    {0, 0},    {0, 1},    {0, 0},    {0, 4095},
                                 {0, 3378}, {0, 3378}, {0, 3378}, {0, 3378}, {0, 3378}, {0, 3378}};
    for (unsigned n = 0; n < 12; ++n)
        EXPECT_EQ(channel(s, n), after_pass[n]) << "LED" << n;
    // Never written: still at power-on, full-off (bit 12 of the off-count).
    for (unsigned n = 12; n < 16; ++n)
        EXPECT_EQ(channel(s, n), (Counts{0, 0x1000})) << "LED" << n;
    EXPECT_EQ(summary_line(s, "PRE_SCALE"), "PRE_SCALE 19, clock 25000000 Hz, output 305.18 Hz (period 3276.80 us)");
    // The program wrote 0xA1; RESTART reads back 0 once the restart is done.
    EXPECT_EQ(summary_line(s, "MODE1"), "MODE1 0x21 AI ALLCALL");
    EXPECT_EQ(summary_line(s, "outputs"), "outputs running");
    EXPECT_EQ(summary_line(s, "ignored writes"), "ignored writes 0");
}

TEST(Pacing, AfterAStopTheBusGoesOnFromTheResumeAndDoesNotCatchUp)
{
    // About 1.5 s of bus time at 1 MHz; stopped for 1.5 s on the way. A
    // paced chip that caught up would end 1.5 s after the start.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_BUS_HZ", "1000000"},
                                                      {"VPCA9685_STOP_AFTER", "53000"},
                                                      {"VPCA9685_SUMMARY", ""}}});
        _exit(r.exit_status);
    }
    usleep(300000);
    const pid_t program = e2e::program_of(pid);
    ASSERT_GT(program, 0);
    kill(program, SIGSTOP);
    usleep(1500000);
    kill(program, SIGCONT);
    const int status = e2e::wait_for(pid, 15, "the paced exerciser after SIGCONT");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(seconds, 2.7) << "the bus time after the resume was taken in a burst";
}

// pca9685-check on traces of programs run on the virtual chip. The
// verdicts come from the datasheet: a channel's high time is its counts
// times (PRE_SCALE + 1) / oscillator (7.3.5), a period runs on the counts

}  // namespace
