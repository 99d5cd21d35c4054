// The installed exerciser, unchanged, on the virtual controller: its bus
// traffic, its messages and exit status, and the state it leaves the
// controller in. Also run on the armhf build under qemu-user.
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <poll.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected_traffic.h"
#include "installed_tree.h"
#include "model/replay.h"
#include "model/state_file.h"
#include "model/trace.h"

namespace {

using e2e::Options;
using e2e::Outcome;
using e2e::trace_events;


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

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

e2e::Target the_target;

const e2e::Target &target() { return the_target; }

// The environment for the wrapper running a program of the machine's own:
// a sanitized controller's runtime ahead of it, and none of that program's
// leaks reported.
std::map<std::string, std::string> wrapper_env()
{
    std::map<std::string, std::string> env{{"ASAN_OPTIONS", "detect_leaks=0"}};
    if (!target().preload_first.empty())
        env["LD_PRELOAD"] = target().preload_first;
    return env;
}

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

TEST(LiveView, WithoutATerminalThereIsNoViewAndOneLineSaysSo)
{
    const std::string dir = e2e::scratch_dir();
    const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_VIEW", "1"},
                                                  {"VPCA9685_PACED", "0"},
                                                  {"VPCA9685_STOP_AFTER", "1000"},
                                                  {"VPCA9685_SUMMARY", dir + "/summary"}},
                                          .own_session = true});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "") << "the program's output is its own";
    EXPECT_EQ(r.err, "virtual PCA9685: no terminal, so no live view; the program runs on "
                     "(--trace FILE and --summary FILE say what it did)\n");
    EXPECT_NE(e2e::read_file(dir + "/summary").find("1000 transactions"), std::string::npos);
}


void write_file(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::size_t lines(const std::string &text) { return count(text, "\n"); }

// An SMBus byte-data write, as a trace holds it.
model::trace::Event write_at(model::BusTime at, std::uint8_t address, std::uint8_t reg, std::uint8_t value,
                            model::trace::Result result = model::trace::Result::Ok)
{
    model::trace::Event e = model::trace::transfer(at, result, {{.address = address, .bytes = {reg, value}}});
    if (result == model::trace::Result::AddressNack)
        e.wire = 1;
    return e;
}

TEST(Plot, DrawsEveryChannelWithTheTracesChipAndRefusesWhatIsNotATrace)
{
    namespace trace = model::trace;
    const std::string dir = e2e::scratch_dir();
    const Result nominal = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}});
    const Result fast = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}, {"VPCA9685_OSC_HZ", "27000000"}});
    ASSERT_EQ(nominal.outcome.exit_status, 0);
    ASSERT_EQ(fast.outcome.exit_status, 0);
    write_file(dir + "/nominal", nominal.trace);
    write_file(dir + "/fast", fast.trace);
    // A chip strapped to 0x40; a write to 0x7f reaches nobody and is refused.
    const trace::Header at_0x40{.address = 0x40};
    write_file(dir + "/at-0x40", trace::header_line(at_0x40) + trace::event_line(write_at(283400, 0x40, 0x00, 0x00)) +
                                     trace::event_line(write_at(566800, 0x7F, 0x09, 0x00, trace::Result::AddressNack)) +
                                     trace::event_line(write_at(850200, 0x40, 0x09, 0x08)));
    write_file(dir + "/header-only", trace::header_line({}));
    std::string cut = nominal.trace;
    cut.resize(cut.size() - 3);
    write_file(dir + "/cut", cut);
    // Line 3 is the first register write: "283400 I ok 3 w7f 00 00" becomes "2x3400 ...".
    std::string lettered = nominal.trace;
    std::size_t line3 = 0;
    for (int i = 0; i < 2; ++i)
        line3 = lettered.find('\n', line3) + 1;
    lettered[line3 + 1] = 'x';
    write_file(dir + "/lettered", lettered);
    const std::string lettered_time = lettered.substr(line3, lettered.find(' ', line3) - line3);

    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        std::vector<std::string> svg_says;  // or, when it fails, its message
    } cases[] = {
        {"the exerciser's trace", {dir + "/nominal", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 25 MHz", "one PWM period, 3276.8 \u00b5s"}},
        // 20 * 4096 counts at 27 MHz.
        {"made with a 27 MHz oscillator", {dir + "/fast", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 27 MHz", "one PWM period, 3034.1 \u00b5s"}},
        {"made with a chip at 0x40", {dir + "/at-0x40", dir + "/plot.svg"}, 0, {"PCA9685 at 0x40", ": 2 write transfers"}},
        {"a trace without bus traffic", {dir + "/header-only"}, 1, {"no bus traffic"}},
        {"a letter where a number belongs", {dir + "/lettered"}, 1, {"line 3: bus time \"" + lettered_time + "\""}},
        {"no such trace", {dir + "/missing", dir + "/plot.svg"}, 1, {"No such file"}},
        {"a damaged trace, to a file", {dir + "/lettered", dir + "/plot.svg"}, 1, {"line 3"}},
        {"an output on a full device", {dir + "/nominal", "/dev/full"}, 1, {"/dev/full: No space left on device"}},
        {"an output in a missing folder", {dir + "/nominal", dir + "/missing/plot.svg"}, 1,
         {"missing/plot.svg: No such file or directory"}},
        {"no arguments", {}, 2, {"usage"}},
        {"the output named as the trace", {dir + "/nominal", dir + "/./nominal"}, 2, {"is the trace itself"}},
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
    EXPECT_EQ(e2e::read_file(dir + "/nominal"), nominal.trace) << "the trace is untouched";
    // A trace whose last line a kill cut short: drawn to the line before,
    // and said so.
    const Outcome cut_plot = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot",
                                                 .args = {dir + "/cut", dir + "/plot.svg"}});
    EXPECT_EQ(cut_plot.exit_status, 0) << cut_plot.err;
    EXPECT_NE(cut_plot.err.find("line " + std::to_string(lines(cut) + 1) + " cut short"), std::string::npos)
        << cut_plot.err;
}

// A new pseudo-terminal's master, its slave ready to open; -1 on failure.
int new_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
        close(master);
        return -1;
    }
    return master;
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
    const int master = new_terminal();
    ASSERT_GE(master, 0);
    const std::string slave = ptsname(master);

    const Options o{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", dir + "/summary"}}};
    const pid_t pid = e2e::start_on_terminal(target(), o, slave);
    std::string screen;
    read_terminal(
        master, screen,
        // A whole frame after start-up: running, with AI set.
        [](const std::string &s) {
            return s.find("LED15") != std::string::npos && s.find("outputs running") != std::string::npos &&
                   s.find("AI: register auto-increment") != std::string::npos;
        },
        20000);
    EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos) << "the view takes the alternate screen";
    EXPECT_NE(screen.find("outputs running"), std::string::npos) << screen;
    EXPECT_NE(screen.find("PRE_SCALE  19"), std::string::npos) << screen;
    EXPECT_NE(screen.find("AI: register auto-increment; ALLCALL: answers the all-call address"), std::string::npos)
        << "a legend of the flags that are set";
    EXPECT_NE(screen.find("never written"), std::string::npos) << "LED12-15 are never written";

    // Ctrl-C, as typed: the terminal sends SIGINT to the foreground group.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    read_terminal(master, screen, [](const std::string &) { return false; }, 20000);
    const int status = e2e::wait_for(pid, 60, "the exerciser after Ctrl-C");
    close(master);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    const std::size_t restored = screen.rfind("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(restored, std::string::npos) << "cursor shown and alternate screen left";
    EXPECT_EQ(screen.find("\x1b[H", restored), std::string::npos) << "nothing drawn after the terminal was given back";
    EXPECT_NE(e2e::read_file(dir + "/summary").find("outputs running"), std::string::npos);
}

// The rows of the last whole frame on a screen (each frame begins at the
// top left and ends clearing below), without the escape sequences.
std::vector<std::string> last_frame(const std::string &screen)
{
    const std::size_t end = screen.rfind("\x1b[J");
    const std::size_t begin = end == std::string::npos ? std::string::npos : screen.rfind("\x1b[H", end);
    std::vector<std::string> rows;
    if (begin == std::string::npos)
        return rows;
    std::string row;
    for (std::size_t i = begin + 3; i < end; ++i) {
        if (screen[i] == '\x1b') {
            while (i < end && !std::isalpha(static_cast<unsigned char>(screen[i])))
                ++i;
        } else if (screen[i] == '\n') {
            rows.push_back(row);
            row.clear();
        } else if (screen[i] != '\r') {  // the terminal's own, before each newline
            row += screen[i];
        }
    }
    rows.push_back(row);
    return rows;
}

// Terminal cells: a UTF-8 character is one.
std::size_t cells(const std::string &row)
{
    std::size_t n = 0;
    for (unsigned char c : row)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(LiveView, FitsTheTerminalFrom80By24AndRedrawsOnAResize)
{
    const std::string dir = e2e::scratch_dir();
    const int master = new_terminal();
    ASSERT_GE(master, 0);
    const auto resize = [&](unsigned short columns, unsigned short rows) {
        const winsize ws{rows, columns, 0, 0};
        return ioctl(master, TIOCSWINSZ, &ws) == 0;
    };
    ASSERT_TRUE(resize(80, 24));
    const Options o{.env = {{"VPCA9685_VIEW", "1"}, {"VPCA9685_SUMMARY", ""}, {"LANG", "C.UTF-8"}}};
    const pid_t pid = e2e::start_on_terminal(target(), o, ptsname(master));
    std::string screen;
    const auto frame_after = [&](std::size_t from) {
        read_terminal(master, screen, [&](const std::string &s) {
            const std::size_t top = s.rfind("\x1b[H");
            return top != std::string::npos && top >= from && s.find("\x1b[J", top) != std::string::npos &&
                   s.find("outputs running", from) != std::string::npos;
        }, 20000);
        return last_frame(screen);
    };
    for (const auto &[columns, rows] : {std::pair{80, 24}, std::pair{100, 30}, std::pair{132, 43}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        const std::size_t from = screen.size();
        ASSERT_TRUE(resize(static_cast<unsigned short>(columns), static_cast<unsigned short>(rows)));
        const auto frame = frame_after(from);
        ASSERT_FALSE(frame.empty()) << screen.substr(from);
        EXPECT_LE(frame.size(), static_cast<std::size_t>(rows)) << "rows past the screen scroll the header off";
        EXPECT_NE(frame[0].find("bus time"), std::string::npos) << "the header is the first row: " << frame[0];
        bool all_channels = false;
        for (const std::string &row : frame) {
            EXPECT_LE(cells(row), static_cast<std::size_t>(columns)) << "wraps: " << row;
            all_channels = all_channels || row.rfind("LED15 |", 0) == 0;
        }
        EXPECT_TRUE(all_channels);
        EXPECT_NE(screen.find("\x1b[2J", from), std::string::npos) << "a new size is drawn afresh";
    }
    ASSERT_EQ(write(master, "\x03", 1), 1);
    read_terminal(master, screen, [](const std::string &) { return false; }, 20000);
    e2e::wait_for(pid, 60, "the exerciser after Ctrl-C");
    close(master);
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
          "outputs stopped: SLEEP set", "LED15 on    0 off 4096 full-off"}},
        {"a chip strapped to 0x40", true, {{"VPCA9685_ADDRESS", "0x40"}}, {"--address", "0x40"}, 0,
         {"a PCA9685 answers at 0x40"}},
        {"the bus named, /dev/i2c-1", true, {}, {"--bus", "1"}, 0,
         {"opened /dev/i2c-1 (the virtual PCA9685)", "a PCA9685 answers at 0x7f", "MODE1 0x11"}},
        {"nothing at the address asked for", true, {}, {"--address", "0x40"}, 1,
         {"nothing acknowledges at 0x40", "0x7f: a PCA9685\n",
          "the PCA9685 answers at 0x7f, not at 0x40: to move it to 0x40, open A0, A1, A2, A3, A4 and A5"}},
        {"no device on the bus", true, {{"VPCA9685_NO_DEVICE", "1"}}, {}, 1,
         {"nothing acknowledges at 0x7f", "nothing answers at all", "VCC", "address jumpers",
          "/usr/sbin/i2cdetect -y -a 1"}},
        // Where boards ship: all six jumpers open. The all-call address
        // answers as well, and is said to be the chip's.
        {"a chip at 0x40, the probe at 0x7f", true, {{"VPCA9685_ADDRESS", "0x40"}}, {}, 1,
         {"nothing acknowledges at 0x7f", "looked at 0x40-0x7f", "  0x40: a PCA9685\n",
          "  0x70: the all-call address of the PCA9685 at 0x40\n",
          "the PCA9685 answers at 0x40, not at 0x7f: to move it to 0x7f, bridge A0, A1, A2, A3, A4 and A5",
          "pca9685-probe --address 0x40"}},
        // SUB1-SUB3 set in MODE1 (by the i2cset before it): each sub-address
        // answers and is named for the chip.
        {"a chip at 0x41 with its sub-addresses on", true,
         {{"VPCA9685_ADDRESS", "0x41"}, {"VPCA9685_STATE", dir + "/subs"}}, {}, 1,
         {"  0x41: a PCA9685\n", "  0x71: sub-address 1 of the PCA9685 at 0x41\n",
          "  0x72: sub-address 2 of the PCA9685 at 0x41\n", "  0x74: sub-address 3 of the PCA9685 at 0x41\n",
          "bridge A1, A2, A3, A4 and A5"}},
        {"only the all-call address answers", true, {{"VPCA9685_ADDRESS", "0x70"}}, {}, 1,
         {"  0x70: a PCA9685\n", "its pins select the all-call address", "bridge A0, A1, A2 and A3"}},
        {"the address held by a kernel driver", true, {{"VPCA9685_BUSY", "1"}}, {}, 1,
         {"address 0x7f on /dev/i2c-1 is held by a kernel driver (i2cdetect shows UU there)", "pca9685-pwm",
          "dtoverlay=i2c-pwm-pca9685a"}},
        {"no bus device", false, {}, {}, 1, {"no bus device: /dev/i2c-1 (nor /dev/i2c-0) does not exist"}},
        {"no bus device, off a board", false, {}, {}, 1, {"not a Raspberry Pi", "pca9685-virtual -- pca9685-probe"}},
        {"a named bus that is not there", false, {}, {"--bus", "7"}, 1, {"no bus device: /dev/i2c-7 does not exist"}},
        {"an address no PCA9685 has", false, {}, {"--address", "0x80"}, 2, {"--address 0x80: the chip's address, 0x40 to 0x7f"}},
        {"a bus that is no number", false, {}, {"--bus", "one"}, 2, {"usage: pca9685-probe"}},
        {"help", false, {}, {"--help"}, 0, {"usage: pca9685-probe", "never writes"}},
    };
    // The chip the sub-addresses case finds, kept in a file: MODE1 SLEEP,
    // SUB1-SUB3 and ALLCALL.
    model::Bus subs(100000, {}, {}, 0x41);
    ASSERT_EQ(subs.write_byte_data(0x41, 0x00, 0x1F), 0);
    const std::vector<std::uint8_t> state = model::encode_state(subs.image());
    write_file(dir + "/subs", std::string(state.begin(), state.end()));
    const bool raspberry_pi = e2e::read_file("/proc/device-tree/model").find("Raspberry Pi") != std::string::npos;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.virtual_chip && (access("/dev/i2c-1", F_OK) == 0 || access("/dev/i2c-0", F_OK) == 0))
            continue;  // a real bus here: what answers is not ours to say
        if (std::string(c.name) == "no bus device, off a board" && raspberry_pi)
            continue;
        auto env = c.env;
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        env.emplace("VPCA9685_SUMMARY", "");
        const Outcome r = e2e::run(target(), {.virtual_controller = c.virtual_chip, .env = env,
                                              .tool = "pca9685-probe", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        for (const std::string &s : c.says)
            EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "wants: " << s << "\n" << r.out << r.err;
        if (c.virtual_chip && !c.env.count("VPCA9685_BUSY")) {
            // Register reads, and a scan's quick writes and byte reads: no
            // message writes more than the register pointer.
            const auto events = trace_events(e2e::read_file(dir + "/trace"));
            EXPECT_FALSE(events.empty());
            for (const model::trace::Event &e : events)
                for (const model::trace::Message &m : e.messages)
                    EXPECT_TRUE(m.read || m.bytes.size() <= 1) << "the probe wrote: " << model::trace::event_line(e);
        }
    }
}


// What a sigrok-cli command printed, a line each.
std::vector<std::string> sigrok(const std::string &arguments)
{
    std::vector<std::string> lines;
    std::FILE *p = popen(("sigrok-cli " + arguments + " 2>&1").c_str(), "r");
    if (!p)
        return lines;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

std::string hex2(unsigned v)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

// Where a failed transaction is not acknowledged.
enum class Nack { AtTheAddress, AtTheLastByte };

// What an I2C decoder must read on the wire for each transfer of a trace,
// from the SMBus protocol: byte data write, and byte data read with its
// repeated START; the master NACKs the byte it reads.
std::vector<std::string> expected_i2c(const std::vector<model::trace::Event> &events, Nack nack)
{
    std::vector<std::string> a;
    for (const model::trace::Event &e : events) {
        const auto b = model::trace::byte_data(e);
        if (!b)
            continue;
        const bool ok = e.result == model::trace::Result::Ok;
        const std::string addr = hex2(b->address);
        a.insert(a.end(), {"Start", "Write", "Address write: " + addr});
        if (!ok && nack == Nack::AtTheAddress) {
            a.insert(a.end(), {"NACK", "Stop"});
            continue;
        }
        a.insert(a.end(), {"ACK", "Data write: " + hex2(b->reg), "ACK"});
        if (!b->read) {
            a.insert(a.end(), {"Data write: " + hex2(b->value), ok ? "ACK" : "NACK", "Stop"});
            continue;
        }
        a.insert(a.end(), {"Start repeat", "Read", "Address read: " + addr});
        if (ok)
            a.insert(a.end(), {"ACK", "Data read: " + hex2(b->value), "NACK", "Stop"});
        else
            a.insert(a.end(), {"NACK", "Stop"});
    }
    return a;
}

std::vector<std::string> without_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

// The edges of a bus waveform (SCL "!", SDA "\"") measured against
// UM10204 table 10's minima for the speed mode: each SCL low and high
// phase, each START's hold, each repeated START's set-up, each STOP's
// set-up and the bus free time after it. What falls short, one line each.
// The ns a unit of a VCD's time is.
long long timescale_ns(const std::string &vcd)
{
    const std::size_t at = vcd.find("$timescale ");
    if (at == std::string::npos)
        return 1;
    char *unit = nullptr;
    const long long n = std::strtoll(vcd.c_str() + at + 11, &unit, 10);
    return std::string(unit, 2) == "us" ? n * 1000 : std::string(unit, 2) == "ms" ? n * 1000000 : n;
}

std::vector<std::string> bus_timing_shortfalls(const std::string &vcd_path, unsigned scl_hz)
{
    struct Minima {
        long long low, high, hd_sta, su_sta, su_sto, buf;
    };
    const Minima m = scl_hz <= 100000   ? Minima{4700, 4000, 4000, 4700, 4000, 4700}
                     : scl_hz <= 400000 ? Minima{1300, 600, 600, 600, 600, 1300}
                                        : Minima{500, 260, 260, 260, 260, 500};
    std::vector<std::string> short_of;
    const auto check = [&](const char *what, long long ns, long long minimum, long long at) {
        if (ns < minimum)
            short_of.push_back(std::string(what) + " " + std::to_string(ns) + " ns at " + std::to_string(at));
    };
    const std::string text = e2e::read_file(vcd_path);
    const long long tick = timescale_ns(text);
    std::istringstream in(text);
    std::string line;
    long long now = 0, scl_rose = -1, scl_fell = -1, stop_at = -1, start_at = -1;
    int scl = 1, sda = 1;
    bool started = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '#') {
            now = std::atoll(line.c_str() + 1) * tick;
            continue;
        }
        if (line.size() != 2 || (line[0] != '0' && line[0] != '1'))
            continue;
        const int level = line[0] - '0';
        if (line[1] == '!') {
            if (level == scl)
                continue;
            scl = level;
            if (level == 0) {
                if (scl_rose >= 0 && started && start_at < scl_rose)
                    check("tHIGH", now - scl_rose, m.high, now);
                if (start_at >= 0 && start_at > scl_rose)
                    check("tHD;STA", now - start_at, m.hd_sta, now);
                scl_fell = now;
            } else {
                if (scl_fell >= 0 && started)
                    check("tLOW", now - scl_fell, m.low, now);
                scl_rose = now;
            }
        } else if (line[1] == '"') {
            if (level == sda)
                continue;
            sda = level;
            if (scl == 1 && level == 0) {  // a START, or a repeated one
                if (started)
                    check("tSU;STA", now - scl_rose, m.su_sta, now);
                else if (stop_at >= 0)
                    check("tBUF", now - stop_at, m.buf, now);
                started = true;
                start_at = now;
            } else if (scl == 1 && level == 1) {  // a STOP
                check("tSU;STO", now - scl_rose, m.su_sto, now);
                started = false;
                stop_at = now;
            }
        }
    }
    return short_of;
}

TEST(Waveforms, SigrokReadsTheTracesTransactionsOffTheBus)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        Nack nack;
    } cases[] = {
        {"start-up and the first channel updates at 100 kHz", {{"VPCA9685_STOP_AFTER", "22"}}, Nack::AtTheLastByte},
        {"the same at 1 MHz", {{"VPCA9685_STOP_AFTER", "22"}, {"VPCA9685_BUS_HZ", "1000000"}}, Nack::AtTheLastByte},
        {"at 400 kHz, every fourth transfer lost", {{"VPCA9685_FAIL_EVERY", "4"}, {"VPCA9685_BUS_HZ", "400000"}},
         Nack::AtTheLastByte},
        {"every read failing", {{"VPCA9685_FAIL_READS", "1"}}, Nack::AtTheLastByte},
        {"nothing at the address", {{"VPCA9685_NO_DEVICE", "1"}}, Nack::AtTheAddress},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result run = run_virtual(c.env);
        write_file(dir + "/trace", run.trace);
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                              .args = {dir + "/trace", dir + "/bus.vcd", "--bus"}});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const auto decoded = without_prefix(
            sigrok("-I vcd -i " + dir + "/bus.vcd -P i2c:scl=SCL:sda=SDA -A i2c=addr-data"), "i2c-1: ");
        const auto expected = expected_i2c(trace_events(run.trace), c.nack);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(decoded, expected);
        const auto hz = c.env.count("VPCA9685_BUS_HZ") ? std::stoul(c.env.at("VPCA9685_BUS_HZ")) : 100000ul;
        const auto shortfalls = bus_timing_shortfalls(dir + "/bus.vcd", static_cast<unsigned>(hz));
        EXPECT_TRUE(shortfalls.empty()) << shortfalls.size() << " below UM10204's minima, the first: " << shortfalls[0];
    }
}

// The duty cycles sigrok's pwm decoder measures on each output named, in
// counts of 4096; the first and last of each are cut by the window.
std::map<std::string, std::vector<double>> pwm_counts(const std::string &vcd, const std::vector<std::string> &pins)
{
    // One sample a count of the exerciser's 305 Hz (800 ns).
    std::string args = "-I vcd:downsample=" + std::to_string(800 / timescale_ns(e2e::read_file(vcd))) + " -i " + vcd;
    for (const std::string &p : pins)
        args += " -P pwm:data=" + p;
    std::map<std::string, std::vector<double>> counts;
    for (const std::string &line : sigrok(args + " -A pwm=duty-cycle")) {
        const std::size_t colon = line.find(": ");
        const std::size_t n = std::strtoul(line.c_str() + 4, nullptr, 10);  // "pwm-N"
        if (colon == std::string::npos || n < 1 || n > pins.size())
            continue;
        counts[pins[n - 1]].push_back(std::strtod(line.c_str() + colon + 2, nullptr) / 100 * 4096);
    }
    for (auto &[pin, c] : counts)
        c = c.size() > 2 ? std::vector<double>(c.begin() + 1, c.end() - 1) : std::vector<double>{};
    return counts;
}

TEST(Waveforms, SigrokMeasuresTheDutyCyclesTheTraceImplies)
{
    namespace trace = model::trace;
    const std::string dir = e2e::scratch_dir();
    const Result run =
        run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(STARTUP_TRANSFERS + 2 * PASS_TRANSFERS)}});
    ASSERT_EQ(run.outcome.exit_status, 0);
    write_file(dir + "/trace", run.trace);
    const auto events = trace_events(run.trace);

    // From the trace: each channel's off-counts as whole updates wrote them,
    // and the counts it held between the STOPs of OFF_L and OFF_H.
    std::map<unsigned, std::set<unsigned>> whole, half;
    std::array<unsigned, 16> off{};
    std::array<model::BusTime, 16> sweep_start{};
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const trace::Event &e = events[i];
        const auto b = trace::byte_data(e), next = trace::byte_data(events[i + 1]);
        if (!b || b->read || !next || b->reg < 0x06 || b->reg > 0x45 || (b->reg - 0x06) % 4 != 2)
            continue;
        const unsigned n = (b->reg - 0x06) / 4;
        const unsigned middle = (off[n] & 0xF00) | b->value, after = (next->value & 0x0F) << 8 | b->value;
        if (middle != off[n] && middle != after)
            half[n].insert(middle);
        whole[n].insert(after);
        if (after == 675 && e.at > 92e9 && !sweep_start[n])
            sweep_start[n] = e.at;  // this channel's sweep in the second pass
        off[n] = after;
    }
    ASSERT_NE(sweep_start[6], 0);
    ASSERT_NE(sweep_start[11], 0);
    const auto seconds = [](model::BusTime t) { return std::to_string(t / 1e9); };
    // The six sweeps of the second pass, 100 ms past their end.
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/trace", dir + "/sweeps.vcd", "--channels", "0,1,6-12",
                                                   "--from", seconds(sweep_start[6]),
                                                   "--to", seconds(sweep_start[11] + 3100000000)}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> pins = {"LED0", "LED1", "LED6", "LED7", "LED8", "LED9", "LED10", "LED11", "LED12"};
    auto measured = pwm_counts(dir + "/sweeps.vcd", pins);

    // Held all along: 4095 and 1 of 4096.
    for (const auto &[pin, count] : {std::pair{"LED0", 4095.0}, std::pair{"LED1", 1.0}}) {
        ASSERT_FALSE(measured[pin].empty()) << pin;
        for (double c : measured[pin])
            ASSERT_NEAR(c, count, 0.01) << pin;
    }
    // Never written: full-off, a line that never rises.
    EXPECT_TRUE(measured["LED12"].empty());
    // The sweeps: every period on a count the trace wrote, or on a
    // half-written one; at least one such wrong period in six sweeps.
    std::size_t wrong = 0;
    for (unsigned n = 6; n <= 11; ++n) {
        const std::string pin = "LED" + std::to_string(n);
        ASSERT_GT(measured[pin].size(), 900u) << pin;
        for (double c : measured[pin]) {
            const auto count = static_cast<unsigned>(std::lround(c));
            ASSERT_NEAR(c, count, 0.01) << pin;
            const bool written = whole[n].count(count) != 0, halfway = half[n].count(count) != 0 && !written;
            EXPECT_TRUE(written || halfway) << pin << " ran a period on " << count;
            wrong += halfway;
        }
    }
    EXPECT_GT(wrong, 0u) << "a period that starts on a half-written count shows on the pin";

    // A ramp channel: LED2 through phase 8 of the first pass, 0 up to 4094.
    model::BusTime ramp = 0;
    for (const trace::Event &e : events)
        if (const auto b = trace::byte_data(e); b && !b->read && b->reg == 0x08 && b->value == 0xFF && !ramp)
            ramp = e.at;  // the companion, LED0 <- 4095: the ramps begin
    const Outcome rr = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                           .args = {dir + "/trace", dir + "/ramp.vcd", "--channels", "2",
                                                    "--from", seconds(ramp), "--to", seconds(ramp + 2000000000)}});
    ASSERT_EQ(rr.exit_status, 0) << rr.err;
    const auto ramped = pwm_counts(dir + "/ramp.vcd", {"LED2"})["LED2"];
    ASSERT_GT(ramped.size(), 500u);
    for (std::size_t i = 0; i < ramped.size(); ++i) {
        const auto count = static_cast<unsigned>(std::lround(ramped[i]));
        EXPECT_TRUE(whole[2].count(count) || half[2].count(count)) << count;
        if (i > 0 && !half[2].count(count)) {
            EXPECT_GE(ramped[i], ramped[i - 1] - 0.01) << "ramping up";
        }
    }

    // Full-on, and INVRT: a chip driven by hand. Prescale 19 while asleep,
    // awake; LED3 full-on, LED4 at 1024 of 4096; then MODE2 INVRT turns both
    // over.
    const auto w = [](model::BusTime at, std::uint8_t reg, std::uint8_t value) {
        return trace::event_line(write_at(at, 0x7F, reg, value));
    };
    write_file(dir + "/by-hand", trace::header_line({}) + w(283400, 0xFE, 19) + w(566800, 0x00, 0x00) +
                                     w(850200, 0x13, 0x10) + w(900000, 0x15, 0x00) + w(1133600, 0x18, 0x00) + w(1417000, 0x19, 0x04) +
                                     w(200000000, 0x01, 0x14) +
                                     trace::event_line({.at = 400000000, .kind = trace::Kind::Delay, .ns = 200000000}));
    const Outcome h = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/by-hand", dir + "/by-hand.vcd", "--channels", "3,4",
                                                   "--timescale", "1ns"}});
    ASSERT_EQ(h.exit_status, 0) << h.err;
    const auto by_hand = pwm_counts(dir + "/by-hand.vcd", {"LED3", "LED4"});
    EXPECT_TRUE(by_hand.count("LED3") == 0 || by_hand.at("LED3").empty()) << "full-on: no edge in a period";
    const std::string vcd_text = e2e::read_file(dir + "/by-hand.vcd");
    // LED3 is "!": high from the first period on, low once inverted.
    EXPECT_NE(vcd_text.find("\n1!\n"), std::string::npos);
    // Awake at 557.8 us (the MODE1 byte's ACK, the STOP's 9 us before the
    // transfer's end), the oscillator up 500 us later with LED3 out of
    // full-off: the counter starts; periods of 20 * 4096 / 25 MHz =
    // 3276.8 us: the 61st is the first after INVRT.
    EXPECT_NE(vcd_text.find("#200942600\n0!\n"), std::string::npos) << "INVRT from the next period on";
    std::size_t quarter = 0, three_quarters = 0;
    for (double c : by_hand.at("LED4")) {
        quarter += std::fabs(c - 1024) < 0.01;
        three_quarters += std::fabs(c - 3072) < 0.01;
    }
    EXPECT_GT(quarter, 20u) << "1024 of 4096 before INVRT";
    EXPECT_GT(three_quarters, 20u) << "inverted after";
    EXPECT_EQ(quarter + three_quarters + 1, by_hand.at("LED4").size()) << "one period where INVRT came";
    EXPECT_NE(vcd_text.find("$dumpvars\n0!\n0\"\n$end"), std::string::npos) << "both low while asleep";
}

TEST(Waveforms, ABadRequestIsNamedAndLeavesNoFile)
{
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", "40"}});
    write_file(dir + "/trace", run.trace);
    write_file(dir + "/damaged", run.trace + "5 I ok 3 w7f 0\n");
    // A write a million seconds on, then a last line back in time: the end
    // read from the last line is early, and what lies past it is read,
    // not drawn, up to the bad line.
    write_file(dir + "/far-then-back", run.trace + "1000000000000000 I ok 3 w7f 06 00\n5 I ok 3 w7f 06 00\n");
    // A trace that claims 285 years of bus time.
    write_file(dir + "/far", run.trace + model::trace::event_line({.at = 9000000000000000000, .kind = model::trace::Kind::Delay, .ns = 1000000}));
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        const char *says;
    } cases[] = {
        {"a trace that does not read", {dir + "/damaged", dir + "/out.vcd"}, 1, "goes backwards"},
        {"a far line, then one back in time", {dir + "/far-then-back", dir + "/out.vcd"}, 1, "goes backwards"},
        {"a reversed window", {dir + "/trace", dir + "/out.vcd", "--from", "0.5", "--to", "0.1"}, 1, "empty or reversed"},
        {"a window past the trace", {dir + "/trace", dir + "/out.vcd", "--from", "100"}, 1, "before the window"},
        {"a window of more periods than a file can hold", {dir + "/far", dir + "/out.vcd"}, 1, "edges, more than"},
        {"a time that is none", {dir + "/trace", dir + "/out.vcd", "--from", "-1"}, 2, "-1: a time in seconds"},
        {"a channel past 15", {dir + "/trace", dir + "/out.vcd", "--channels", "3-16"}, 2, "channels 0 to 15"},
        {"a timescale a VCD cannot have", {dir + "/trace", dir + "/out.vcd", "--timescale", "3ns"}, 2,
         "--timescale 3ns: one of 1ns"},
        {"an output in a missing folder", {dir + "/trace", dir + "/missing/out.vcd"}, 1, "No such file or directory"},
        {"no output named", {dir + "/trace"}, 2, "usage: pca9685-vcd"},
        {"the output named as the trace", {dir + "/trace", dir + "/trace-link"}, 2, "is the trace itself"},
    };
    // The trace under a second name (a hard link).
    ASSERT_EQ(link((dir + "/trace").c_str(), (dir + "/trace-link").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r =
            e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd", .args = c.args, .timeout_s = 20});
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(access((dir + "/out.vcd").c_str(), F_OK), -1) << "no half-written file";
    }
    EXPECT_EQ(e2e::read_file(dir + "/trace"), run.trace) << "the trace is untouched";
}

TEST(Readers, ATraceThroughAPipeReadsAsTheFileDoes)
{
    // The plot and the export of a trace given through a FIFO (as
    // `<(cat trace)` or /dev/stdin give one) are those of the file.
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", "200"}});
    write_file(dir + "/trace", run.trace);
    const struct {
        const char *tool, *out;
        std::vector<std::string> more;
    } readers[] = {{"pca9685-plot", "svg", {}}, {"pca9685-vcd", "vcd", {"--bus"}}};
    for (const auto &c : readers) {
        SCOPED_TRACE(c.tool);
        const auto output = [&](const std::string &in, const std::string &name) {
            std::vector<std::string> args = {in, dir + "/" + name + "." + c.out};
            args.insert(args.end(), c.more.begin(), c.more.end());
            const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = c.tool, .args = args});
            EXPECT_EQ(r.exit_status, 0) << r.err;
            return e2e::read_file(dir + "/" + name + "." + c.out);
        };
        const std::string fifo = dir + "/fifo";
        std::remove(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { write_file(fifo, run.trace); });
        const std::string piped = output(fifo, "piped");
        writer.join();
        EXPECT_EQ(piped, output(dir + "/trace", "from-file"));
        EXPECT_FALSE(piped.empty());
    }
}

TEST(Readers, AReplacedOutputKeepsItsModeAndASignalLeavesNoTemporaryFile)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the export is started and signalled directly, natively";
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(STARTUP_TRANSFERS + PASS_TRANSFERS)}});
    write_file(dir + "/trace", run.trace);
    // An output of the owner's alone stays so when it is replaced.
    write_file(dir + "/plot.svg", "old");
    ASSERT_EQ(chmod((dir + "/plot.svg").c_str(), 0600), 0);
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot",
                                          .args = {dir + "/trace", dir + "/plot.svg"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat((dir + "/plot.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // SIGTERM while the export writes its temporary file: nothing is left.
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string vcd = target().prefix + "/bin/pca9685-vcd";
        execl(vcd.c_str(), vcd.c_str(), (dir + "/trace").c_str(), (dir + "/out.vcd").c_str(), nullptr);
        _exit(127);
    }
    const auto temporaries = [&] {
        std::size_t n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                n += std::string(e->d_name).find(".tmp") != std::string::npos;
            closedir(d);
        }
        return n;
    };
    for (int i = 0; i < 5000 && temporaries() == 0; ++i)
        usleep(1000);
    ASSERT_GT(temporaries(), 0u) << "the export's temporary file";
    kill(pid, SIGTERM);
    const int status = e2e::wait_for(pid, 20, "pca9685-vcd after SIGTERM");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(access((dir + "/out.vcd").c_str(), F_OK), -1);
}

TEST(Waveforms, TwoTransfersWithOneTimeAreDrawnOneAfterTheOther)
{
    // A trace whose second transfer has the first one's time: the bus
    // carries them one after the other, and the waveform's time never goes
    // backwards.
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::uint8_t reg, std::uint8_t value) {
        return model::trace::event_line(
            model::trace::transfer(at, model::trace::Result::Ok, {{.address = 0x7F, .bytes = {reg, value}}}));
    };
    write_file(dir + "/same", model::trace::header_line({}) + w(287700, 0x06, 0x11) + w(287700, 0x07, 0x02));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/same", dir + "/same.vcd", "--bus"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto decoded = without_prefix(
        sigrok("-I vcd -i " + dir + "/same.vcd -P i2c:scl=SCL:sda=SDA -A i2c=addr-data"), "i2c-1: ");
    EXPECT_EQ(decoded, expected_i2c(trace_events(e2e::read_file(dir + "/same")), Nack::AtTheLastByte));
}

TEST(Waveforms, AClockTooSlowForAPeriodToEndStillEndsTheExport)
{
    // EXTCLK at 4e-320 Hz: the output frequency rounds to 0, and the first
    // period never ends. The export ends, the pin rising once and no more.
    const std::string dir = e2e::scratch_dir();
    const model::trace::Header slow{.extclk_hz = 4e-320};
    const auto w = [](model::BusTime at, std::uint8_t reg, std::uint8_t value) {
        return model::trace::event_line(
            model::trace::transfer(at, model::trace::Result::Ok, {{.address = 0x7F, .bytes = {reg, value}}}));
    };
    write_file(dir + "/slow", model::trace::header_line(slow) + w(287700, 0x00, 0x50) + w(575400, 0x00, 0x40) +
                                  w(863100, 0x09, 0x08) + w(1000000000, 0x06, 0x00));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/slow", dir + "/slow.vcd", "--channels", "0"},
                                          .timeout_s = 20});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count(e2e::read_file(dir + "/slow.vcd"), "\n1!"), 1u) << "high once, from the period's start";
}

TEST(Waveforms, AWindowFarPastTheLastWriteIsReachedByCountingPeriods)
{
    // Prescale 19 (periods of 20 * 4096 / 25 MHz = 3276.8 us), awake, LED4
    // at 1024 of 4096 from its OFF_H's STOP at 1.417 ms, when the counter
    // starts; then nothing for a million seconds. The last second of it.
    const std::string dir = e2e::scratch_dir();
    const auto w = [](model::BusTime at, std::uint8_t reg, std::uint8_t value) {
        return model::trace::event_line(
            model::trace::transfer(at, model::trace::Result::Ok, {{.address = 0x7F, .bytes = {reg, value}}}));
    };
    const long long since = 1417000, period = 3276800, end = 1000000LL * 1000000000;
    write_file(dir + "/long", model::trace::header_line({}) + w(283400, 0xFE, 19) + w(566800, 0x00, 0x00) +
                                  w(1133600, 0x18, 0x00) + w(1417000, 0x19, 0x04) +
                                  model::trace::event_line({.at = end, .kind = model::trace::Kind::Delay, .ns = end - 1417000}));
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                          .args = {dir + "/long", dir + "/long.vcd", "--channels", "4", "--from",
                                                   "999999", "--to", "1000000"},
                                          .timeout_s = 20});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string vcd = e2e::read_file(dir + "/long.vcd");
    ASSERT_NE(vcd.find("$timescale 100ns $end"), std::string::npos) << "the outputs' default";
    const auto at = [](long long ns) { return "#" + std::to_string(ns / 100) + "\n"; };
    // Every period in the window rises at its start and falls 1024 counts
    // later; the pin at the window's start is as that period has it.
    const long long from = end - 1000000000, first = (from - since + period - 1) / period,
                    last = (end - since) / period;
    const bool high_at_from = (from - since) % period < period / 4;
    EXPECT_NE(vcd.find("$dumpvars\n" + std::string(high_at_from ? "1!" : "0!")), std::string::npos);
    EXPECT_NE(vcd.find(at(since + first * period) + "1!\n"), std::string::npos);
    EXPECT_NE(vcd.find(at(since + first * period + period / 4) + "0!\n"), std::string::npos);
    EXPECT_EQ(count(vcd, "\n1!\n"), static_cast<std::size_t>(last - first + 1 + (high_at_from ? 1 : 0)));
}

// The addresses i2cdetect's table shows as answering.
std::set<std::string> detected(const std::string &table)
{
    std::set<std::string> found;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        std::string row, cell;
        cells >> row;
        for (int column = 0; cells >> cell; ++column)
            if (cell != "--")
                found.insert(cell);
    }
    return found;
}

TEST(I2cDev, ProgramsOfTheirOwnFindTheVirtualChipBehindDevI2c1)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own i2c-tools and Python do not load the armhf controller";
    const std::string dir = e2e::scratch_dir();
    const auto tool = [&](const std::string &command, std::vector<std::string> args) {
        return e2e::run(target(), {.env = {{"VPCA9685_SUMMARY", dir + "/summary"},
                                           {"VPCA9685_TRACE", dir + "/trace"},
                                           {"VPCA9685_PACED", "0"}},
                                   .args = std::move(args), .command = command});
    };
    // i2c-tools need -a for addresses above 0x77: the chip answers at 7f,
    // at its all-call address 70, and at the general call 00 (a write, as
    // the datasheet's software reset has it).
    const Outcome scan = tool("/usr/sbin/i2cdetect", {"-y", "-a", "1"});
    ASSERT_EQ(scan.exit_status, 0) << scan.err;
    EXPECT_EQ(detected(scan.out), (std::set<std::string>{"00", "70", "7f"})) << scan.out;

    const Outcome get = tool("/usr/sbin/i2cget", {"-y", "-a", "1", "0x7f", "0x00"});
    EXPECT_EQ(get.out, "0x11\n") << "MODE1 at power-on" << get.err;
    const Outcome set = tool("/usr/sbin/i2cset", {"-y", "-a", "1", "0x7f", "0x06", "0x55"});
    EXPECT_EQ(set.exit_status, 0) << set.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find("LED0 on=85 off=4096"), std::string::npos)
        << "the write reached LED0_ON_L";
    const Outcome nobody = tool("/usr/sbin/i2cget", {"-y", "-a", "1", "0x41", "0x00"});
    EXPECT_NE(nobody.exit_status, 0);

    const std::string session = std::string(SOURCE_DIR) + "/tests/i2c_dev_session.py";
    const struct {
        const char *name;
        std::vector<std::string> says;
    } python[] = {
        {"block",
         {"block 00 00 00 08", "rdwr 00 08", "nack EREMOTEIO", "write-then-nack EREMOTEIO", "read-not-last ENOTSUP"}},
        {"nonsense",
         {"bad-size EINVAL", "no-data EINVAL", "unknown-ioctl ENOTTY", "bad-address EINVAL", "43-messages EINVAL",
          "8193-bytes EINVAL", "read-0 0", "mode1 11", "mode2-on-a-dup 04", "other-files read"}},
        {"sleeps", {"own-sleep waited", "bus-sleep skipped"}},
    };
    for (const auto &c : python) {
        SCOPED_TRACE(c.name);
        const Outcome r = tool("/usr/bin/python3", {session, c.name});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        for (const std::string &line : c.says)
            EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in:\n" << r.out << r.err;
    }
    // The sleep after the write is bus time: 30 s and the write's 287.7 us,
    // less what passed between Python's deadline and its sleep.
    const std::string summary = e2e::read_file(dir + "/summary");
    const std::size_t at = summary.find("bus time ");
    ASSERT_NE(at, std::string::npos) << summary;
    const double bus_s = std::strtod(summary.c_str() + at + 9, nullptr);
    EXPECT_GT(bus_s, 29.99);
    EXPECT_LE(bus_s, 30.0003);

    // Any program's transfers are in the trace as they went on the wire:
    // the block write whole, a read nobody answered as the pulled-up line,
    // and a write answered before the read's address found nobody.
    tool("/usr/bin/python3", {session, "block"});
    const std::string traced = e2e::read_file(dir + "/trace");
    for (const char *line : {" I ok 6 w7f 06 00 00 00 08\n", " I nxio 1 w41 00 r41 ff\n",
                             " I nxio 3 w7f 08 r41 ff ff\n"})
        EXPECT_NE(traced.find(line), std::string::npos) << line << " in:\n" << traced;
}

// The README's i2c-tools lines as a user types them: a user's PATH on
// Debian has no /usr/sbin, so they name i2c-tools by path.
TEST(Wrapper, TheReadmesI2cToolsLinesWorkForAUser)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the wrapper and i2c-tools are the build machine's";
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another user takes root";
    const std::string readme = e2e::read_file(std::string(SOURCE_DIR) + "/README.md");
    // The installed tree where another user reaches it (a build tree may
    // lie in a directory only its owner may enter).
    char shared[] = "/tmp/pca9685-user-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    ASSERT_EQ(chmod(shared, 0755), 0);
    const Outcome copied = e2e::run(target(), {.virtual_controller = false,
                                               .args = {"-a", target().prefix + "/.", shared},
                                               .command = "/bin/cp"});
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
    const std::string wrapper = std::string(shared) + "/bin/pca9685-virtual";
    std::size_t tried = 0;
    for (const char *line : {"out/bin/pca9685-virtual -- /usr/sbin/i2cdetect -y -a 1",
                             "out/bin/pca9685-virtual -- /usr/sbin/i2cget -y -a 1 0x7f 0x00"}) {
        SCOPED_TRACE(line);
        ASSERT_NE(readme.find(line), std::string::npos) << "the README gives it";
        std::string command = line;
        command.replace(0, std::strlen("out/bin/pca9685-virtual"), wrapper);
        const Outcome o = e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                              .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                       "/bin/sh", "-c", command},
                                              .command = "/usr/bin/setpriv"});
        EXPECT_EQ(o.exit_status, 0) << o.err;
        EXPECT_NE(o.out.find(std::string(line).find("i2cget") != std::string::npos ? "0x11" : "70: 70"),
                  std::string::npos)
            << o.out << o.err;
        ++tried;
    }
    EXPECT_EQ(tried, 2u);
    e2e::run(target(), {.virtual_controller = false, .args = {"-rf", shared}, .command = "/bin/rm"});
}

// Every tool helps on standard output with status 0, and says its version.
TEST(Tools, HelpAndVersion)
{
    for (const char *tool : {"pca9685-plot", "pca9685-vcd", "pca9685-check", "pca9685-probe", "pca9685-virtual",
                             "pca9685-exercise-virtual"}) {
        SCOPED_TRACE(tool);
        if (!target().qemu.empty() && std::string(tool).find("virtual") != std::string::npos)
            continue;  // shell scripts: the build machine's
        const Outcome help = e2e::run(target(), {.virtual_controller = false, .tool = tool, .args = {"--help"}});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + tool, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        const Outcome version = e2e::run(target(), {.virtual_controller = false, .tool = tool, .args = {"--version"}});
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_EQ(version.out, std::string(tool) + " 1.0.0\n");
    }
}

// A command's own output, with the summary only when asked for, and then
// after all of it, in one pipe with standard error.
TEST(Wrapper, ACommandsOutputComesWholeAndTheSummaryOnlyWhenAskedForAfterIt)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the wrapper and i2c-tools are the build machine's";
    const std::string wrapper = target().prefix + "/bin/pca9685-virtual";
    const auto in_one_pipe = [&](const std::string &options) {
        return e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                   .args = {"-c", wrapper + options + " -- /usr/sbin/i2cdetect -y -a 1 2>&1"},
                                   .command = "/bin/sh"});
    };
    const Outcome plain = in_one_pipe("");
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("virtual PCA9685 at"), std::string::npos) << "no summary unless asked for";
    EXPECT_EQ(plain.out.substr(plain.out.size() - 4), "7f \n") << plain.out;
    const Outcome summed = in_one_pipe(" --summary -");
    const std::size_t table_end = summed.out.find("70: 70"), summary = summed.out.find("virtual PCA9685 at 0x7f");
    ASSERT_NE(summary, std::string::npos) << summed.out;
    EXPECT_LT(table_end, summary) << "the summary after the command's output:\n" << summed.out;
    EXPECT_EQ(summed.out.substr(0, summary), plain.out) << "the command's output whole, before it";
}

TEST(Wrapper, RunsAnyCommandOnTheVirtualChipTheExerciserByDefault)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the wrapper is a shell script of the build machine's";
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        const char *says;  // on standard output, or in the summary
    } cases[] = {
        {"i2cget reads MODE1", {"--summary", "", "--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"}, 0, "0x11\n"},
        {"i2cdetect finds the chip where --address puts it",
         {"--address", "0x40", "--summary", "", "--", "/usr/sbin/i2cdetect", "-y", "-a", "1"}, 0, "40: 40 --"},
        {"the exerciser by default",
         {"--unpaced", "--stop-after", "10", "--no-view", "--summary", dir + "/summary"}, 0, ": 10 transactions"},
        {"an option it does not know", {"--bogus"}, 2, ""},
        {"a setting the controller refuses", {"--address", "0x20", "--", "/bin/true"}, 2, ""},
    };
    // A sanitized controller needs its runtime preloaded first.
    std::map<std::string, std::string> env;
    if (!target().preload_first.empty())
        env["LD_PRELOAD"] = target().preload_first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/summary").c_str());
        const Outcome r =
            e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-virtual", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_NE((r.out + e2e::read_file(dir + "/summary")).find(c.says), std::string::npos) << r.out << r.err;
    }
    // The exerciser's own wrapper keeps working.
    env.insert({{"VPCA9685_PACED", "0"}, {"VPCA9685_STOP_AFTER", "10"}, {"VPCA9685_SUMMARY", dir + "/summary"}});
    const Outcome old =
        e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-exercise-virtual"});
    EXPECT_EQ(old.exit_status, 0) << old.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find(": 10 transactions"), std::string::npos);
}

TEST(StateFile, OneChipForSeveralProgramsAndAfterThem)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the wrapper and i2c-tools are the build machine's";
    const std::string dir = e2e::scratch_dir(), chip = dir + "/chip";
    const std::map<std::string, std::string> env = wrapper_env();
    const auto on_chip = [&](const std::string &file, std::vector<std::string> args) {
        args.insert(args.begin(), {"--state", file, "--summary", ""});
        return e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-virtual", .args = args});
    };
    // Two processes of one command, one after the other, on one chip, and
    // in one trace: the chip as the command found it, then each transfer.
    const Outcome both = on_chip(chip, {"--trace", dir + "/both", "--", "/bin/sh", "-c",
                                        "/usr/sbin/i2cset -y -a 1 0x7f 0x06 0x55 && /usr/sbin/i2cget -y -a 1 0x7f 0x06"});
    EXPECT_EQ(both.out, "0x55\n") << both.err;
    namespace trace = model::trace;
    using R = trace::Result;
    const std::string both_trace = e2e::read_file(dir + "/both");
    EXPECT_NE(both_trace.find(" run="), std::string::npos) << both_trace;
    const auto events = trace_events(both_trace);
    ASSERT_EQ(events.size(), 3u) << both_trace;
    EXPECT_EQ(events[0].kind, trace::Kind::Chip);
    EXPECT_EQ(events[0].chip.regs[0x00], 0x11) << "a new file: the power-on state";
    EXPECT_EQ(events[1], trace::transfer(287700, R::Ok, {{.address = 0x7F, .bytes = {0x06, 0x55}}}));
    EXPECT_EQ(events[2], trace::transfer(287700 + 391400, R::Ok,
                                         {{.address = 0x7F, .bytes = {0x06}}, {.address = 0x7F, .read = true, .bytes = {0x55}}}));
    // The exerciser killed after start-up and ten updates of LED6 (675 to
    // 684): a later command finds what it left.
    const Outcome killed = on_chip(chip, {"--unpaced", "--stop-after", std::to_string(STARTUP_TRANSFERS + 40),
                                          "--stop-signal", "9", "--no-view"});
    EXPECT_EQ(killed.signal, SIGKILL);
    const struct {
        const char *reg, *value;
    } left[] = {{"0x00", "0x21\n"}, {"0x20", "0xac\n"}, {"0x21", "0x02\n"},
                // LED0_ON_L: what i2cset wrote; the exerciser had not reached LED0.
                {"0x06", "0x55\n"}};
    for (const auto &l : left) {
        SCOPED_TRACE(l.reg);
        EXPECT_EQ(on_chip(chip, {"--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", l.reg}).out, l.value);
    }
    // A later command's trace begins anew, with the chip as it was left:
    // replayed, LED6 runs at 684 of 4096.
    EXPECT_EQ(on_chip(chip, {"--trace", dir + "/later", "--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"}).out,
              "0x21\n");
    const std::string later = e2e::read_file(dir + "/later");
    std::FILE *in = fmemopen(const_cast<char *>(later.data()), later.size(), "r");
    trace::Reader reader(in);
    model::Replay::Listener quiet;
    model::Replay replay(reader.header(), quiet);
    trace::Event e;
    while (reader.next(e))
        replay.step(e);
    std::fclose(in);
    EXPECT_EQ(replay.device().channel(6).high_counts, 684u);
    EXPECT_EQ(replay.device().outputs(e.at), model::Outputs::Running);
    // A file that is not a chip's is refused whole, before the command runs.
    const std::string good = e2e::read_file(chip);
    // A register changed in both copies of the chip the file keeps.
    std::string damaged = good;
    for (std::size_t slot = 0; slot < 2; ++slot)
        damaged[model::state_layout::SLOTS + slot * model::state_layout::slot_size() + 8 + 0x10] ^= 0x7f;
    const struct {
        const char *name;
        std::string bytes;
        const char *says;
    } refused[] = {
        {"of the wrong size", good.substr(0, 100), "of the wrong size"},
        {"another file", "X" + good.substr(1), "not a virtual PCA9685 state file"},
        {"damaged", damaged, "damaged"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        write_file(dir + "/bad", r.bytes);
        const Outcome o = on_chip(dir + "/bad", {"--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"});
        EXPECT_EQ(o.exit_status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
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
        {"a bus clock past the chip's fast-mode plus", {{"VPCA9685_BUS_HZ", "1000001"}}, "1000 to 1000000"},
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
        {"a summary hard-linked to the state file",
         {{"VPCA9685_STATE", dir + "/chip"}, {"VPCA9685_SUMMARY", dir + "/chip-link"}},
         "VPCA9685_SUMMARY and VPCA9685_STATE both name"},
        {"a summary on the bus", {{"VPCA9685_SUMMARY", "/dev/i2c-1"}}, "VPCA9685_SUMMARY=/dev/i2c-1: names the bus"},
        {"a trace on the bus by another name", {{"VPCA9685_TRACE", "/dev/./i2c-1"}}, "names the bus"},
    };
    // A state file with a second name.
    write_file(dir + "/chip", "");
    ASSERT_EQ(link((dir + "/chip").c_str(), (dir + "/chip-link").c_str()), 0);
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
    EXPECT_EQ(e2e::read_file(dir + "/chip"), "") << "the state file untouched";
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
        master = new_terminal();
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
    const std::size_t before = term.screen.size();
    kill(job.pid, SIGUSR1);
    // Read while it dies: once no process holds the terminal, what it wrote
    // last may no longer be readable.
    EXPECT_TRUE(term.wait_for(LEAVE, before));
    EXPECT_EQ(wait_exit(job), 128 + SIGUSR1);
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
    const int status = e2e::wait_for(pid, 60, "the paced exerciser after SIGCONT");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(seconds, 2.7) << "the bus time after the resume was taken in a burst";
}

// pca9685-check on traces of programs run on the virtual chip. The
// verdicts come from the datasheet: a channel's high time is its counts
// times (PRE_SCALE + 1) / oscillator (7.3.5), a period runs on the counts
// the chip holds when it starts, and the outputs stop with SLEEP (7.3.1).
struct Verdict {
    Outcome text;
    int json_status = -1;
    // Per rule, as Python reads the JSON: holds, checked, broke, and the
    // worst break's channel, counts, high_us, oscillator_hz, asked, cause;
    // and over all its breaks the highest count and the longest and
    // shortest high time.
    std::map<std::string, std::map<std::string, std::string>> rules;
    bool holds_json = false;
};

const char *const READ_VERDICT = R"(import json, sys
d = json.load(open(sys.argv[1]))
print("holds\t%s" % d["holds"])
for r in d["rules"]:
    w = r["worst"] or {}
    b = r["breaks"]
    fields = dict(holds=r["holds"], checked=r["checked"], broke=r["broke"],
                  channel=w.get("channel"), counts=w.get("counts"), high_us=w.get("high_us"),
                  oscillator_hz=w.get("oscillator_hz"), asked=w.get("asked"), cause=w.get("cause"),
                  max_counts=max([x["counts"] for x in b] or [0]),
                  max_high_us=max([x["high_us"] for x in b] or [0]),
                  min_high_us=min([x["high_us"] for x in b] or [0]),
                  periods=sum(x["periods"] for x in b))
    print(r["rule"] + "\t" + " ".join("%s=%s" % kv for kv in fields.items()))
)";

Verdict check(const std::string &trace, std::vector<std::string> rules)
{
    const std::string dir = e2e::scratch_dir();
    std::vector<std::string> args = {trace};
    args.insert(args.end(), rules.begin(), rules.end());
    Verdict v;
    v.text = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = args});
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const Outcome json = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = json_args});
    write_file(dir + "/verdict.json", json.out);
    v.json_status = json.exit_status;
    write_file(dir + "/read_verdict.py", READ_VERDICT);
    e2e::Target here = target();  // the machine's own Python, not under qemu
    here.qemu.clear();
    const Outcome read = e2e::run(here, {.virtual_controller = false,
                                             .args = {dir + "/read_verdict.py", dir + "/verdict.json"},
                                             .command = "/usr/bin/python3"});
    EXPECT_EQ(read.exit_status, 0) << "the JSON does not parse:\n" << e2e::read_file(dir + "/verdict.json") << read.err;
    std::istringstream lines(read.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (line.rfind("holds\t", 0) == 0) {
            v.holds_json = line.substr(tab + 1) == "True";
            continue;
        }
        std::istringstream fields(line.substr(tab + 1));
        std::string field;
        while (fields >> field)
            v.rules[line.substr(0, tab)][field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
    }
    return v;
}

// The text's summary line for a rule.
std::string rule_line(const Verdict &v, const std::string &rule) { return summary_line(v.text.out, rule + ": "); }

double number(const std::map<std::string, std::string> &fields, const std::string &name)
{
    const auto f = fields.find(name);
    return f == fields.end() ? NAN : std::strtod(f->second.c_str(), nullptr);
}

class CheckOnePass : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const Result run = run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(STARTUP_TRANSFERS + PASS_TRANSFERS)}});
        trace_ = new std::string(e2e::scratch_dir() + "/pass.trace");
        write_file(*trace_, run.trace);
    }
    static void TearDownTestSuite() { delete trace_; }
    static std::string *trace_;
};
std::string *CheckOnePass::trace_;

// The sweeps end at 3378 counts with PRE_SCALE 19: at 25 MHz a period of
// 20 * 4096 / 25 MHz (305.18 Hz) and a pulse of 3378 * 20 / 25 MHz =
// 2702.4 us, past a servo's 2.5 ms. At 3378 * 20 / 2.5 ms = 27.024 MHz the
// same count is 2.5 ms, but the sweeps' first count, 675, is 499.56 us
// there: only the low end breaks. No count of the pass is above 3378 (the
// sweeps rise, and a half-written rising count is below its update), so
// at 27.024 MHz nothing is past 2500 us; across 23-27 MHz the worst is at
// 23 MHz, 3378 * 20 / 23 MHz = 2937.39 us.
TEST_F(CheckOnePass, TheExercisersSweepsAgainstAServosEndStops)
{
    const std::string rule = "--servo 6-11:500-2500";
    Verdict nominal = check(*trace_, {"--servo", "6-11:500-2500"});
    EXPECT_EQ(nominal.text.exit_status, 1) << nominal.text.err;
    EXPECT_EQ(nominal.json_status, 1);
    const auto &worst = nominal.rules[rule];
    EXPECT_EQ(worst.at("counts"), "3378");
    EXPECT_NEAR(number(worst, "high_us"), 3378 * 20 / 25.0, 1e-6);
    EXPECT_EQ(worst.at("max_counts"), "3378");
    EXPECT_NE(rule_line(nominal, rule).find("3378 counts at 305.18 Hz = 2702.4 us"), std::string::npos)
        << nominal.text.out.substr(nominal.text.out.size() - std::min<std::size_t>(nominal.text.out.size(), 2000));

    Verdict fast = check(*trace_, {"--servo", "6-11:500-2500", "--oscillator", "27.024e6"});
    EXPECT_EQ(fast.text.exit_status, 1);
    EXPECT_LT(number(fast.rules[rule], "max_high_us"), 500) << "only the low end breaks";
    EXPECT_LE(number(fast.rules[rule], "max_counts"), 675);
    Verdict top = check(*trace_, {"--servo", "6-11:0-2500", "--oscillator", "27.024e6"});
    EXPECT_EQ(top.text.exit_status, 0) << top.text.out;
    EXPECT_TRUE(top.holds_json);

    Verdict range = check(*trace_, {"--servo", "6-11:500-2500", "--oscillator", "23e6-27e6"});
    EXPECT_EQ(range.text.exit_status, 1);
    EXPECT_EQ(number(range.rules[rule], "oscillator_hz"), 23e6);
    EXPECT_NEAR(number(range.rules[rule], "high_us"), 3378 * 20 / 23.0, 1e-6);
}

// sigrok's pwm decoder, on the export of LED6 over the pass, measures as
// many periods outside a servo's 0.5-2.5 ms (625 to 3125 counts of a
// 3276.8 us period) as the check reports, less the first and the last,
// which the decoder does not measure.
TEST_F(CheckOnePass, SigrokCountsThePeriodsTheCheckReports)
{
    const std::string dir = e2e::scratch_dir();
    const Outcome vcd = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                            .args = {*trace_, dir + "/led6.vcd", "--channels", "6"}});
    ASSERT_EQ(vcd.exit_status, 0) << vcd.err;
    double outside = 0;
    auto measured = pwm_counts(dir + "/led6.vcd", {"LED6"});
    for (double counts : measured["LED6"])
        outside += counts > 3125.01 || counts < 624.99;
    ASSERT_GT(outside, 20000) << "the sweep's end, held to the end of the pass";
    Verdict v = check(*trace_, {"--servo", "6:500-2500"});
    EXPECT_NEAR(number(v.rules["--servo 6:500-2500"], "broke"), outside, 2);
}

// Every rule's summary line and its JSON say the same; a pipe is read as
// a file is; the frequency holds as PRE_SCALE 19 gives it.
TEST_F(CheckOnePass, TheJsonSaysWhatTheTextSays)
{
    const std::vector<std::string> rules = {"--servo", "6-11:500-2500", "--frequency", "300-310", "--no-half-written",
                                            "--no-cut", "--end", "0-15:off"};
    Verdict v = check(*trace_, rules);
    EXPECT_EQ(v.text.exit_status, 1);
    EXPECT_EQ(v.json_status, 1);
    EXPECT_FALSE(v.holds_json);
    ASSERT_EQ(v.rules.size(), 5u) << v.text.out;
    for (const auto &[rule, fields] : v.rules) {
        SCOPED_TRACE(rule);
        const std::string line = rule_line(v, rule);
        const bool holds = fields.at("holds") == "True";
        EXPECT_EQ(line.find(rule + (holds ? ": holds: " : ": broken: ")), 0u) << line;
        const std::string unit = rule.rfind("--end", 0) == 0 ? " channels" : " p";
        EXPECT_NE(line.find(": " + fields.at("checked") + unit), std::string::npos) << line;
        EXPECT_NE(line.find(", " + fields.at("broke") + " broke it"), std::string::npos) << line;
        if (!holds) {
            EXPECT_NE(line.find(fields.at("counts") + " counts"), std::string::npos) << line;
            EXPECT_NE(line.find(" LED" + fields.at("channel") + " "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(v.rules.at("--frequency 300-310").at("holds"), "True");
    if (target().qemu.empty()) {
        std::string command = "cat '" + *trace_ + "' | '" + target().prefix + "/bin/pca9685-check' -";
        for (const std::string &r : rules)
            command += " '" + r + "'";
        const Outcome piped =
            e2e::run(target(), {.virtual_controller = false, .args = {"-c", command}, .command = "/bin/sh"});
        EXPECT_EQ(piped.exit_status, 1);
        EXPECT_EQ(piped.out, v.text.out);
    }
    // Channels 12-15 are never written: full-off from power-on. Those the
    // pass leaves at 0 counts run no pulse either; the ten others do.
    EXPECT_EQ(v.rules.at("--end 0-15:off").at("broke"), "10");
    EXPECT_EQ(v.rules.at("--end 0-15:off").at("checked"), "16");
}

// A user's program on the virtual chip: the same update to LED0 made in
// the ways the datasheet says differ (7.3.2, OCH clear: the outputs change
// at the STOP), and SLEEP set while a pulse runs or after every output
// went full-off.
TEST(Check, UpdatesAndSleepsOfAUsersProgram)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own Python does not load the armhf controller";
    const std::string dir = e2e::scratch_dir();
    const auto traced = [&](const std::string &c) {
        const std::string trace = dir + "/" + c + ".trace";
        const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_TRACE", trace}, {"VPCA9685_PACED", "0"}},
                                              .args = {std::string(SOURCE_DIR) + "/tests/programs/output_updates.py", c},
                                              .command = "/usr/bin/python3"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return trace;
    };
    const std::vector<std::string> rules = {"--no-half-written", "--no-cut", "--end", "0:off"};
    using Fields = std::map<std::string, std::string>;
    const struct {
        const char *program;
        int status;
        std::map<std::string, Fields> rules;  // what the JSON says of each rule named
    } cases[] = {
        // 767 -> 768 byte-wise: between the STOPs of OFF_L and OFF_H LED0
        // holds 0x300's low byte with 0x2FF's high byte, 512 counts, for
        // 12 ms: two whole periods of 31 * 4096 / 25 MHz = 5.08 ms start
        // on it. LED0 is left running.
        {"bytewise", 1,
         {{"--no-half-written", {{"holds", "False"}, {"counts", "512"}, {"asked", "768"}}},
          {"--end 0:off", {{"holds", "False"}, {"counts", "768"}}}}},
        {"block", 1, {{"--no-half-written", {{"holds", "True"}, {"broke", "0"}}}}},
        // 4095 counts from count 0: the pin is high all but the last 1/4096
        // of each period, so SLEEP lands in a pulse; asleep, the outputs
        // are off.
        {"sleep", 1,
         {{"--no-cut", {{"holds", "False"}, {"broke", "1"}, {"asked", "4095"}, {"cause", "SLEEP"}}},
          {"--end 0:off", {{"holds", "True"}}}}},
        {"off-first", 0, {{"--no-cut", {{"holds", "True"}}}, {"--end 0:off", {{"holds", "True"}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        Verdict v = check(traced(c.program), rules);
        EXPECT_EQ(v.text.exit_status, c.status) << v.text.out;
        EXPECT_EQ(v.holds_json, c.status == 0);
        for (const auto &[rule, fields] : c.rules)
            for (const auto &[name, value] : fields)
                EXPECT_EQ(v.rules[rule][name], value) << rule << " " << name;
        if (c.program == std::string("bytewise")) {
            EXPECT_GE(number(v.rules["--no-half-written"], "periods"), 2) << "two whole periods or more";
        }
    }
}

TEST(Check, RefusesWhatItCannotJudge)
{
    const std::string dir = e2e::scratch_dir();
    write_file(dir + "/trace", model::trace::header_line({}));
    write_file(dir + "/damaged", model::trace::header_line({}) + "not a line\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"no trace", {"--no-cut"}, 2, "usage: pca9685-check"},
        {"two traces", {dir + "/trace", dir + "/trace"}, 2, "one trace at a time"},
        {"no such option", {dir + "/trace", "--servos", "6:1-2"}, 2, "no option --servos"},
        {"a servo with no channels", {dir + "/trace", "--servo", "500-2500"}, 2, "CHANNELS:MIN-MAX"},
        {"a channel past 15", {dir + "/trace", "--servo", "16:500-2500"}, 2, "channels 0 to 15"},
        {"a range backwards", {dir + "/trace", "--servo", "6:2500-500"}, 2, "runs backwards"},
        {"not a number", {dir + "/trace", "--frequency", "fast"}, 2, "MIN-MAX in Hz"},
        {"no oscillator", {dir + "/trace", "--oscillator", "0"}, 2, "above 0 Hz"},
        {"an end state", {dir + "/trace", "--end", "0:on"}, 2, "off or any"},
        {"a value missing", {dir + "/trace", "--end"}, 2, "--end needs a value"},
        {"no such trace", {dir + "/none"}, 2, "No such file or directory"},
        {"a damaged trace", {dir + "/damaged"}, 2, "line 2"},
        {"a trace with no traffic", {dir + "/trace"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = c.args});
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << "nothing judged";
        }
    }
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
