// The installed exerciser, unchanged, on the virtual controller: its bus
// traffic, its messages and exit status, and the state it leaves the
// controller in. Also run on the armhf build under qemu-user.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected_traffic.h"
#include "installed_tree.h"
#include "trace.h"

namespace {

using e2e::Options;
using e2e::Outcome;

// Register transfers: wiringPiSetup and wiringPiI2CSetup are none, and a
// delay is none.
std::size_t transfers(const Transactions &t)
{
    std::size_t n = 0;
    for (const Transaction &x : t)
        n += x.kind != Transaction::Delay;
    return n;
}
const std::size_t STARTUP_TRANSFERS = transfers(expected::startup());
const std::size_t PASS_TRANSFERS = transfers(expected::pass());

e2e::Target the_target;

const e2e::Target &target() { return the_target; }

struct Result {
    Outcome outcome;
    std::string trace, summary;
};

Result run_virtual(std::map<std::string, std::string> env)
{
    const std::string dir = e2e::scratch_dir();
    env.emplace("VPCA9685_PACED", "0");
    env.emplace("VPCA9685_TRACE", dir + "/trace");
    env.emplace("VPCA9685_SUMMARY", dir + "/summary");
    Result r;
    r.outcome = e2e::run(target(), {.env = env});
    r.trace = e2e::read_file(dir + "/trace");
    r.summary = e2e::read_file(dir + "/summary");
    return r;
}

std::string summary_line(const std::string &summary, const std::string &start)
{
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0)
            return line;
    return "(no line " + start + ")";
}

struct Counts {
    unsigned on, off;
    bool operator==(const Counts &o) const { return on == o.on && off == o.off; }
};

Counts channel(const std::string &summary, unsigned n)
{
    Counts c{~0u, ~0u};
    std::sscanf(summary_line(summary, "LED" + std::to_string(n) + " ").c_str(), "LED%*u on=%u off=%u", &c.on, &c.off);
    return c;
}

Transactions concat(std::initializer_list<Transactions> parts)
{
    Transactions all;
    for (const Transactions &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Start-up and two whole passes, once for all the tests that read them.
class TwoPasses : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = new Result(run_virtual(
            {{"VPCA9685_STOP_AFTER", std::to_string(STARTUP_TRANSFERS + 2 * PASS_TRANSFERS)}}));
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
    EXPECT_NE(run_->trace.find(" O 7f 0\n"), std::string::npos) << "the bus is opened at 0x7f";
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
        {"library initialisation fails", {{"VPCA9685_FAIL_SETUP", "1"}}, STARTUP_TRANSFERS,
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
        const Result r = run_virtual(env);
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
                                  {"VPCA9685_STOP_AFTER", std::to_string(STARTUP_TRANSFERS + 4)},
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

TEST(LiveView, WithoutATerminalThereIsNoViewAndNothingOnTheOutputs)
{
    const std::string dir = e2e::scratch_dir();
    const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_VIEW", "1"},
                                                  {"VPCA9685_PACED", "0"},
                                                  {"VPCA9685_STOP_AFTER", "1000"},
                                                  {"VPCA9685_SUMMARY", dir + "/summary"}},
                                          .own_session = true});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(e2e::read_file(dir + "/summary").find("1000 transactions"), std::string::npos);
}

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

void write_file(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::size_t lines(const std::string &text) { return count(text, "\n"); }

TEST(Plot, DrawsEveryChannelWithTheTracesChipAndRefusesWhatIsNotATrace)
{
    namespace trace = vpca::trace;
    const std::string dir = e2e::scratch_dir();
    const Result nominal = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}});
    const Result fast = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}, {"VPCA9685_OSC_HZ", "27000000"}});
    ASSERT_EQ(nominal.outcome.exit_status, 0);
    ASSERT_EQ(fast.outcome.exit_status, 0);
    write_file(dir + "/nominal", nominal.trace);
    write_file(dir + "/fast", fast.trace);
    // A chip strapped to 0x40; a write to 0x7f reaches nobody and is refused.
    const trace::Header at_0x40{.address = 0x40};
    write_file(dir + "/at-0x40", trace::header_line(at_0x40) +
                                     trace::event_line({.at = 283400, .address = 0x40, .reg = 0x00, .value = 0x00}) +
                                     trace::event_line({.at = 566800, .ok = false, .address = 0x7F, .reg = 0x09}) +
                                     trace::event_line({.at = 850200, .address = 0x40, .reg = 0x09, .value = 0x08}));
    write_file(dir + "/header-only", trace::header_line({}));
    std::string cut = nominal.trace;
    cut.resize(cut.size() - 3);
    write_file(dir + "/cut", cut);
    // Line 4 is the first register write: "283400 W 7f 00 00 0" becomes "2x3400 ...".
    std::string lettered = nominal.trace;
    std::size_t line4 = 0;
    for (int i = 0; i < 3; ++i)
        line4 = lettered.find('\n', line4) + 1;
    lettered[line4 + 1] = 'x';
    write_file(dir + "/lettered", lettered);

    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        std::vector<std::string> svg_says;  // or, when it fails, its message
    } cases[] = {
        {"the exerciser's trace", {dir + "/nominal", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 25 MHz", "one PWM period, 3276.8 us"}},
        // 20 * 4096 counts at 27 MHz.
        {"made with a 27 MHz oscillator", {dir + "/fast", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 27 MHz", "one PWM period, 3034.1 us"}},
        {"made with a chip at 0x40", {dir + "/at-0x40", dir + "/plot.svg"}, 0, {"PCA9685 at 0x40", ": 2 register writes"}},
        {"a trace without bus traffic", {dir + "/header-only"}, 1, {"no bus traffic"}},
        {"a trace cut in its last line", {dir + "/cut"}, 1, {"line " + std::to_string(lines(cut) + 1) + ": cut short"}},
        {"a letter where a number belongs", {dir + "/lettered"}, 1, {"line 4: bus time \"2x3400\""}},
        {"no such trace", {dir + "/missing", dir + "/plot.svg"}, 1, {"No such file"}},
        {"a damaged trace, to a file", {dir + "/lettered", dir + "/plot.svg"}, 1, {"line 4"}},
        {"an output on a full device", {dir + "/nominal", "/dev/full"}, 1, {"/dev/full: No space left on device"}},
        {"an output in a missing folder", {dir + "/nominal", dir + "/missing/plot.svg"}, 1,
         {"missing/plot.svg: No such file or directory"}},
        {"no arguments", {}, 2, {"usage"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/plot.svg").c_str());
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string said = c.exit_status == 0 ? e2e::read_file(dir + "/plot.svg") : r.err;
        for (const std::string &s : c.svg_says)
            EXPECT_NE(said.find(s), std::string::npos) << "wants: " << s << "\n" << said.substr(0, 600);
        if (c.exit_status != 0) {
            EXPECT_EQ(access((dir + "/plot.svg").c_str(), F_OK), -1) << "no half-written plot left behind";
        }
        if (c.exit_status == 0) {
            EXPECT_EQ(said.rfind("<svg", 0), 0u);
            EXPECT_EQ(count(said, "<polygon"), 16u) << "a lane for each channel";
            EXPECT_NE(said.find("</svg>"), std::string::npos);
        }
    }
}

// Reads the terminal until `done` holds or the child closes it.
template <typename Done>
void read_terminal(int master, std::string &screen, Done done, int timeout_ms)
{
    char buf[4096];
    while (!done(screen)) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return;  // EIO: the last process holding the terminal is gone
        screen.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(LiveView, DrawsOnTheTerminalAndCtrlCGivesItBack)
{
    const std::string dir = e2e::scratch_dir();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);

    const Options o{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", dir + "/summary"}}};
    const pid_t pid = e2e::start_on_terminal(target(), o, slave);
    std::string screen;
    read_terminal(
        master, screen,
        [](const std::string &s) { return s.find("LED15") != std::string::npos && s.find("outputs running") != std::string::npos; },
        20000);
    EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos) << "the view takes the alternate screen";
    EXPECT_NE(screen.find("outputs running"), std::string::npos) << screen;
    EXPECT_NE(screen.find("PRE_SCALE  19"), std::string::npos) << screen;

    // Ctrl-C, as typed: the terminal sends SIGINT to the foreground group.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    read_terminal(master, screen, [](const std::string &) { return false; }, 20000);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    const std::size_t restored = screen.rfind("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(restored, std::string::npos) << "cursor shown and alternate screen left";
    EXPECT_EQ(screen.find("\x1b[H", restored), std::string::npos) << "nothing drawn after the terminal was given back";
    EXPECT_NE(e2e::read_file(dir + "/summary").find("outputs running"), std::string::npos);
}

TEST(Probe, SaysWhatAnswersAndNeverWrites)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        bool virtual_chip;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        int exit_status;
        std::vector<std::string> says;
    } cases[] = {
        {"a chip at power-on", true, {}, {}, 0,
         {"a PCA9685 answers at 0x7f", "MODE1 0x11 SLEEP ALLCALL", "PRE_SCALE 30: 196.89 Hz",
          "outputs stopped: SLEEP set", "LED15 on    0 off    0 full-off"}},
        {"a chip strapped to 0x40", true, {{"VPCA9685_ADDRESS", "0x40"}}, {"--address", "0x40"}, 0,
         {"a PCA9685 answers at 0x40"}},
        {"nothing at the address asked for", true, {}, {"--address", "0x40"}, 1,
         {"nothing acknowledges at 0x40", "i2cdetect -y -a 1"}},
        {"no device on the bus", true, {{"VPCA9685_NO_DEVICE", "1"}}, {}, 1,
         {"nothing acknowledges at 0x7f", "VCC", "address jumpers"}},
        {"no bus device", false, {}, {}, 1, {"no bus device: /dev/i2c-1 (nor /dev/i2c-0) does not exist"}},
        {"a named bus that is not there", false, {}, {"--bus", "7"}, 1, {"no bus device: /dev/i2c-7 does not exist"}},
        {"an address no PCA9685 has", false, {}, {"--address", "0x80"}, 2, {"--address 0x80: not understood"}},
        {"a bus that is no number", false, {}, {"--bus", "one"}, 2, {"usage: pca9685-probe"}},
        {"help", false, {}, {"--help"}, 0, {"usage: pca9685-probe", "never writes"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.virtual_chip && (access("/dev/i2c-1", F_OK) == 0 || access("/dev/i2c-0", F_OK) == 0))
            continue;  // a real bus here: what answers is not ours to say
        auto env = c.env;
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        env.emplace("VPCA9685_SUMMARY", "");
        const Outcome r = e2e::run(target(), {.virtual_controller = c.virtual_chip, .env = env,
                                              .tool = "pca9685-probe", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        for (const std::string &s : c.says)
            EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "wants: " << s << "\n" << r.out << r.err;
        if (c.virtual_chip) {
            const Transactions traffic = e2e::trace_transactions(e2e::read_file(dir + "/trace"));
            EXPECT_FALSE(traffic.empty());
            for (const Transaction &t : traffic)
                EXPECT_EQ(t.kind, Transaction::Read) << "the probe only reads: " << t;
        }
    }
}

TEST(Settings, ASettingNotTakenExactlyStopsTheProcessBeforeTheProgramRuns)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"a sign where none belongs", {{"VPCA9685_BUS_HZ", "-4294567296"}}, "VPCA9685_BUS_HZ=-4294567296: a whole number"},
        {"a count with a sign", {{"VPCA9685_FAIL_EVERY", "-1"}}, "VPCA9685_FAIL_EVERY=-1"},
        {"not a number", {{"VPCA9685_STOP_AFTER", "abc"}}, "VPCA9685_STOP_AFTER=abc"},
        {"an address the pins cannot select", {{"VPCA9685_ADDRESS", "0x200"}}, "VPCA9685_ADDRESS=0x200: an address"},
        {"an address past 0x7f", {{"VPCA9685_ADDRESS", "0xFF"}}, "0x40 to 0x7f"},
        {"a signal number past its field", {{"VPCA9685_STOP_SIGNAL", "4294967305"}}, "VPCA9685_STOP_SIGNAL=4294967305"},
        {"a signal that stops, not ends", {{"VPCA9685_STOP_SIGNAL", "19"}}, "a signal that ends a process"},
        {"an oscillator of 0 Hz", {{"VPCA9685_OSC_HZ", "0"}}, "VPCA9685_OSC_HZ=0: a frequency in Hz above 0"},
        {"an oscillator that is not finite", {{"VPCA9685_OSC_HZ", "inf"}}, "VPCA9685_OSC_HZ=inf"},
        {"a flag that is not 0 or 1", {{"VPCA9685_FAIL_OPEN", "yes"}}, "VPCA9685_FAIL_OPEN=yes: 0 or 1"},
        {"the trace and the summary in one file",
         {{"VPCA9685_TRACE", dir + "/out"}, {"VPCA9685_SUMMARY", dir + "/./out"}},
         "VPCA9685_TRACE and VPCA9685_SUMMARY both name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        const Outcome r = e2e::run(target(), {.env = env});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "") << "the program never ran";
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(access((dir + "/trace").c_str(), F_OK), -1) << "nothing written";
    }
}

TEST(Outputs, AnOutputThatCannotBeWrittenIsNamedAndFailsTheRun)
{
    const std::string dir = e2e::scratch_dir();
    mkdir((dir + "/a-folder").c_str(), 0755);
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"a trace on a full device", {{"VPCA9685_TRACE", "/dev/full"}},
         "cannot write the trace to /dev/full: No space left on device"},
        {"a summary that is a folder", {{"VPCA9685_SUMMARY", dir + "/a-folder"}}, "/a-folder: Is a directory"},
        {"a summary in a missing folder", {{"VPCA9685_SUMMARY", dir + "/missing/summary"}},
         "/missing/summary: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace("VPCA9685_PACED", "0");
        env.emplace("VPCA9685_STOP_AFTER", "20000");
        env.emplace("VPCA9685_SUMMARY", dir + "/summary");
        const Outcome r = e2e::run(target(), {.env = env});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(Outputs, AWrapperThatInheritsThePreloadWritesNoSummary)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "a native wrapper does not load the emulated program's preload";
    const std::string dir = e2e::scratch_dir();
    const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_PACED", "0"},
                                                  {"VPCA9685_STOP_AFTER", "1000"},
                                                  {"VPCA9685_TRACE", dir + "/trace"},
                                                  {"VPCA9685_SUMMARY", dir + "/summary"}},
                                          .wrapper = {"/usr/bin/timeout", "60"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find(": 1000 transactions"), std::string::npos)
        << "the exerciser's summary, not the wrapper's";
    EXPECT_EQ(e2e::trace_transactions(e2e::read_file(dir + "/trace")).size(), 1000u + 1) << "1000 and the delay";
}

// A pseudo-terminal for the live view, and what it has shown so far.
struct Terminal {
    Terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Terminal() { close(master); }
    // Reads until `text` has shown after `from`, or the time is up.
    bool wait_for(const std::string &text, std::size_t from = 0, int timeout_ms = 20000)
    {
        read_terminal(master, screen, [&](const std::string &s) { return s.find(text, from) != std::string::npos; },
                      timeout_ms);
        return screen.find(text, from) != std::string::npos;
    }
    int master;
    std::string slave, screen;
};

const char ENTER[] = "\x1b[?1049h", LEAVE[] = "\x1b[?25h\x1b[?1049l";

bool wait_for_state(pid_t pid, char state)
{
    for (int i = 0; i < 2000 && e2e::process_state(pid) != state; ++i)
        usleep(5000);
    return e2e::process_state(pid) == state;
}

// The job's status, from its shell; -1 when it has not ended within 20 s,
// and then it is killed.
int wait_exit(const e2e::Job &job)
{
    int status = 0;
    for (int i = 0; i < 4000; ++i) {
        const pid_t done = waitpid(job.shell, &status, WNOHANG);
        if (done == job.shell)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(5000);
    }
    kill(job.pid, SIGKILL);
    waitpid(job.shell, &status, 0);
    return -1;
}

const Options VIEWED{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", ""}}};

TEST(LiveView, CtrlZGivesTheTerminalBackAndContinuingRedraws)
{
    Terminal term;
    const e2e::Job job = e2e::start_job_on_terminal(target(), VIEWED, term.slave, true);
    ASSERT_TRUE(term.wait_for("LED15"));
    ASSERT_EQ(write(term.master, "\x1a", 1), 1);  // Ctrl-Z
    EXPECT_TRUE(wait_for_state(job.pid, 'T')) << "stopped";
    ASSERT_TRUE(term.wait_for(LEAVE)) << "alternate screen left and cursor shown before the stop";
    const std::size_t left = term.screen.rfind(LEAVE);
    kill(job.pid, SIGCONT);  // fg
    EXPECT_TRUE(term.wait_for(std::string(ENTER), left)) << "back on the alternate screen";
    EXPECT_TRUE(term.wait_for("LED15", left)) << "and drawn again";
    ASSERT_EQ(write(term.master, "\x03", 1), 1);
    EXPECT_EQ(wait_exit(job), 128 + SIGINT);
}

TEST(LiveView, ASignalTheViewDoesNotHandleStillRestoresTheTerminal)
{
    Terminal term;
    const e2e::Job job = e2e::start_job_on_terminal(target(), VIEWED, term.slave, true);
    ASSERT_TRUE(term.wait_for("LED15"));
    kill(job.pid, SIGUSR1);
    EXPECT_EQ(wait_exit(job), 128 + SIGUSR1);
    term.wait_for("never", 0, 200);
    const std::size_t restored = term.screen.rfind(LEAVE);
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
    EXPECT_EQ(term.screen.find(ENTER), std::string::npos);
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
    // The exerciser is the child's child.
    const std::string children = e2e::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const pid_t program = std::atoi(children.c_str());
    ASSERT_GT(program, 0);
    kill(program, SIGSTOP);
    usleep(1500000);
    kill(program, SIGCONT);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(seconds, 2.7) << "the bus time after the resume was taken in a burst";
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!e2e::Target::from_arguments(argc, argv, the_target) && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "usage: e2e_tests --prefix=INSTALLED_TREE --libdir=DIR [--qemu=QEMU --sysroot=DIR] [--preload-first=LIB]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
