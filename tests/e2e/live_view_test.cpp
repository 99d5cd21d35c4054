// The live view on a pseudo-terminal, as a person sees it: a frame of
// every channel that fits the terminal, Ctrl-C, Ctrl-Z and fg, a signal it
// does not handle, and a run in the background; none without a terminal.
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

const Options VIEWED{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", ""}}};

TEST(LiveView, WithoutATerminalThereIsNoViewAndOneLineSaysSo)
{
    const std::string dir = e2e::scratch_dir();
    const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_VIEW", "1"},
                                                  {"VPCA9685_PACED", "0"},
                                                  {"VPCA9685_STOP_AFTER", "1000"},
                                                  {"VPCA9685_SUMMARY", dir + "/summary"}}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "") << "the program's output is its own";
    EXPECT_EQ(r.err, "virtual PCA9685: no terminal, so no live view; the program runs on\n"
                     "virtual PCA9685: (--trace FILE and --summary FILE say what it did)\n");
    EXPECT_NE(e2e::read_file(dir + "/summary").find("1000 transactions"), std::string::npos);
}

// A whole frame after start-up: running, with AI set; then Ctrl-C as
// typed (the terminal sends SIGINT to the foreground group). The summary
// goes where it is asked for: a file, or with the exerciser's own wrapper
// the terminal, once the view has given it back.
TEST(LiveView, DrawsOnTheTerminalAndCtrlCGivesItBack)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        Options options;
        bool native_only;         // the tree's own supervisor, a program of the tree's architecture
        bool summary_on_terminal;  // else in dir/summary
    } cases[] = {
        {"the exerciser on the supervisor",
         {.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", dir + "/summary"}}}, false, false},
        {"pca9685-exercise-virtual", {.virtual_controller = false, .env = wrapper_env(),
                                      .tool = "pca9685-exercise-virtual"}, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.native_only && !target().qemu.empty())
            continue;
        std::remove((dir + "/summary").c_str());
        Terminal term;
        ASSERT_GE(term.master, 0);
        const pid_t pid = e2e::start_on_terminal(target(), c.options, term.slave);
        ASSERT_TRUE(term.wait_for("AI: register auto-increment")) << term.screen;
        ASSERT_TRUE(term.wait_for("\x1b[J", term.screen.find("AI: register auto-increment"))) << "a whole frame";
        EXPECT_NE(term.screen.find(ENTER_VIEW), std::string::npos) << "the view takes the alternate screen";
        std::string frame;
        for (const std::string &row : last_frame(term.screen))
            frame += row + "\n";
        for (const char *says : {"outputs running", "PRE_SCALE  19", "LED15", "never written"})
            EXPECT_NE(frame.find(says), std::string::npos) << says << " in:\n" << frame;
        EXPECT_NE(frame.find("AI: register auto-increment; ALLCALL: answers the all-call address"), std::string::npos)
            << "a legend of the flags that are set";

        ASSERT_EQ(write(term.master, "\x03", 1), 1);
        term.drain(10000);
        const int status = e2e::wait_for(pid, 10, std::string(c.name) + " after Ctrl-C");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
        const std::size_t restored = term.screen.rfind(LEAVE_VIEW);
        ASSERT_NE(restored, std::string::npos) << "cursor shown and alternate screen left";
        EXPECT_EQ(term.screen.find("\x1b[H", restored), std::string::npos)
            << "nothing drawn after the terminal was given back";
        const std::string summary = c.summary_on_terminal ? term.screen.substr(restored) : read_file(dir + "/summary");
        EXPECT_NE(summary.find("outputs running"), std::string::npos) << summary;
        EXPECT_NE(summary.find("LED6 on=0 off="), std::string::npos) << summary;
    }
}

TEST(LiveView, FitsTheTerminalFrom80By24AndRedrawsOnAResize)
{
    Terminal term;
    ASSERT_GE(term.master, 0);
    ASSERT_TRUE(term.resize(80, 24));
    const Options o{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", ""}, {"LANG", "C.UTF-8"}}};
    const pid_t pid = e2e::start_on_terminal(target(), o, term.slave);
    // The flags' legend at each size: where the width runs out, an entry
    // ("NAME: words", joined by "; ") is left out whole, never cut within.
    std::vector<std::string> legends;
    for (const auto &[columns, rows] : {std::pair{80, 24}, std::pair{100, 30}, std::pair{132, 43}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        const std::size_t from = term.screen.size();
        ASSERT_TRUE(term.resize(static_cast<unsigned short>(columns), static_cast<unsigned short>(rows)));
        // Drawn afresh at the new size (the first frame is too), then a
        // whole frame once start-up is done (AI set by its last write; the
        // outputs run from an earlier one).
        ASSERT_TRUE(term.wait_for("\x1b[H\x1b[2J", from)) << "a new size is drawn afresh";
        const std::size_t fresh = term.screen.find("\x1b[H\x1b[2J", from);
        ASSERT_TRUE(term.wait_for("AI: register auto-increment", fresh));
        ASSERT_TRUE(term.wait_for("\x1b[J", term.screen.find("AI: register auto-increment", fresh)))
            << term.screen.substr(from);
        const auto frame = last_frame(term.screen);
        ASSERT_FALSE(frame.empty()) << term.screen.substr(from);
        EXPECT_LE(frame.size(), static_cast<std::size_t>(rows)) << "rows past the screen scroll the header off";
        EXPECT_NE(frame[0].find("bus time"), std::string::npos) << "the header is the first row: " << frame[0];
        bool all_channels = false;
        std::string legend;
        for (const std::string &row : frame) {
            EXPECT_LE(cells(row), static_cast<std::size_t>(columns)) << "wraps: " << row;
            all_channels = all_channels || row.rfind("LED15 |", 0) == 0;
            if (row.rfind("AI: register auto-increment", 0) == 0)
                legend = row;
        }
        EXPECT_TRUE(all_channels);
        EXPECT_FALSE(legend.empty()) << "the legend, where there are rows for it";
        legends.push_back(legend);
    }
    const std::string &widest = legends.back();
    for (const std::string &legend : legends)
        EXPECT_TRUE(legend == widest || widest.rfind(legend + "; ", 0) == 0)
            << "a legend entry cut: \"" << legend << "\" of \"" << widest << "\"";
    ASSERT_EQ(write(term.master, "\x03", 1), 1);
    term.drain(10000);
    e2e::wait_for(pid, 10, "the exerciser after Ctrl-C");
}

// A bus of several chips at 80x24: a line a chip and one chip in full,
// n to move to the next; the keys are the view's only while it draws, and
// the terminal's modes are as they were once it ends.
TEST(LiveView, ABusOfSeveralChipsFitsAndNMovesToTheNextChip)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "under qemu-user the command is qemu's, and the view does not take the keys";
    Terminal term;
    ASSERT_GE(term.master, 0);
    ASSERT_TRUE(term.resize(80, 24));
    termios before{};
    const int slave = open(term.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    const Options o{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", ""}, {"LANG", "C.UTF-8"},
                            {"VPCA9685_CHIPS", "0x40 0x41,osc=26e6 0x7f"}}};
    const pid_t pid = e2e::start_on_terminal(target(), o, term.slave);
    // The exerciser drives 0x7f; the view starts on the first chip.
    ASSERT_TRUE(term.wait_for("> 0x40")) << term.screen;
    ASSERT_TRUE(term.wait_for("\x1b[J", term.screen.find("> 0x40")));
    auto frame = last_frame(term.screen);
    EXPECT_LE(frame.size(), 24u);
    std::string all;
    for (const std::string &row : frame) {
        EXPECT_LE(cells(row), 80u) << "wraps: " << row;
        all += row + "\n";
    }
    for (const char *says : {"virtual PCA9685 bus of 3 chips", "  0x41 ", "  0x7f ", "chip 0x40", "LED15 |",
                             "n, p: the next chip"})
        EXPECT_NE(all.find(says), std::string::npos) << says << " in:\n" << all;
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "keys pass at once, unechoed, while the view draws";
    ASSERT_EQ(write(term.master, "n", 1), 1);
    ASSERT_TRUE(term.wait_for("chip 0x41  osc 26.000 MHz")) << "n: the next chip";
    ASSERT_EQ(write(term.master, "n", 1), 1);
    const std::size_t from = term.screen.size();
    ASSERT_TRUE(term.wait_for("chip 0x7f", from));
    ASSERT_TRUE(term.wait_for("running", term.screen.find("chip 0x7f", from))) << "the exerciser's chip";
    ASSERT_EQ(write(term.master, "\x03", 1), 1);
    term.drain(10000);
    const int status = e2e::wait_for(pid, 10, "the exerciser after Ctrl-C");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's modes given back";
    close(slave);
}

TEST(LiveView, CtrlZGivesTheTerminalBackAndContinuingRedraws)
{
    Terminal term;
    const e2e::Job job = e2e::start_job_on_terminal(target(), VIEWED, term.slave, true);
    ASSERT_TRUE(term.wait_for("LED15"));
    ASSERT_EQ(write(term.master, "\x1a", 1), 1);  // Ctrl-Z
    EXPECT_TRUE(wait_for_state(job.pid, 'T')) << "stopped";
    ASSERT_TRUE(term.wait_for(LEAVE_VIEW)) << "alternate screen left and cursor shown before the stop";
    const std::size_t left = term.screen.rfind(LEAVE_VIEW);
    kill(-job.pid, SIGCONT);  // fg: the whole job
    EXPECT_TRUE(term.wait_for(std::string(ENTER_VIEW), left)) << "back on the alternate screen";
    EXPECT_TRUE(term.wait_for("LED15", left)) << "and drawn again";
    ASSERT_EQ(write(term.master, "\x03", 1), 1);
    EXPECT_EQ(wait_exit(job), 128 + SIGINT);
}

TEST(LiveView, ASignalTheViewDoesNotHandleStillRestoresTheTerminal)
{
    Terminal term;
    const e2e::Job job = e2e::start_job_on_terminal(target(), VIEWED, term.slave, true);
    ASSERT_TRUE(term.wait_for("LED15"));
    const std::size_t before = term.screen.size();
    kill(job.pid, SIGUSR1);
    // Read while it dies: once no process holds the terminal, what it wrote
    // last may no longer be readable.
    EXPECT_TRUE(term.wait_for(LEAVE_VIEW, before));
    EXPECT_EQ(wait_exit(job), 128 + SIGUSR1);
    const std::size_t restored = term.screen.rfind(LEAVE_VIEW);
    ASSERT_NE(restored, std::string::npos);
    EXPECT_EQ(term.screen.find("\x1b[H", restored), std::string::npos) << "nothing drawn after";
}

TEST(LiveView, InTheBackgroundItNeitherDrawsNorStopsAndEndsOnSIGTERM)
{
    Terminal term;
    const e2e::Job job = e2e::start_job_on_terminal(target(), VIEWED, term.slave, false);
    EXPECT_FALSE(term.wait_for("LED15", 0, 1500)) << "no frame over the shell";
    EXPECT_NE(e2e::process_state(job.pid), 'T') << "not stopped by its own output (stty tostop)";
    kill(job.pid, SIGTERM);
    EXPECT_EQ(wait_exit(job), 128 + SIGTERM);
    EXPECT_EQ(term.screen.find(ENTER_VIEW), std::string::npos);
}

}  // namespace
