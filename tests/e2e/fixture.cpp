/*
 * Holds the test program's entry point and the helpers its tests share. main fills one
 * process-wide target from the command line before a test runs, and run_virtual reads it to run
 * the exerciser in a fresh scratch directory, handing back its outcome, trace and summary as text.
 * The summary helpers then pick values out of that text. The terminal half gathers a
 * pseudo-terminal's output in a growing string that is searched and cut into frames, and the
 * sigrok half turns a decoder's printed lines into counts.
 */
#include "fixture.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected_traffic.h"

namespace e2e {

namespace {

Target the_target;

std::size_t transfers(const Transactions &t)
{
    std::size_t n = 0;
    for (const Transaction &x : t)
        n += x.kind != Transaction::Delay;
    return n;
}

}  // namespace

const Target &target() { return the_target; }

int main(int argc, char **argv, const char *name)
{
    ::testing::InitGoogleTest(&argc, argv);
    // gtest has already taken its own flags out of argv, so only the tests' options are left to
    // parse. Listing the tests works without a tree, since no test then runs.
    if (!Target::from_arguments(argc, argv, the_target) && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr,
                     "usage: %s --prefix=INSTALLED_TREE --libdir=DIR [--qemu=QEMU --sysroot=DIR --cpu=CORE] "
                     "[--preload-first=LIB]\n",
                     name);
        return 2;
    }
    // The process's temporary directory before any test forks.
    scratch_dir();
    return RUN_ALL_TESTS();
}

std::size_t startup_transfers()
{
    static const std::size_t n = transfers(expected::startup());
    return n;
}

std::size_t pass_transfers()
{
    static const std::size_t n = transfers(expected::pass());
    return n;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is in "aaa" twice.
std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::size_t lines(const std::string &text) { return count(text, "\n"); }

// Returns void because ASSERT_NE needs it. A failed open ends only this function: the caller
// carries on with the failure recorded.
void write_file(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

Transactions concat(std::initializer_list<Transactions> parts)
{
    Transactions all;
    for (const Transactions &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::map<std::string, std::string> wrapper_env()
{
    std::map<std::string, std::string> env{{"ASAN_OPTIONS", "detect_leaks=0"}};
    if (!target().preload_first.empty())
        env["LD_PRELOAD"] = target().preload_first;
    return env;
}

Result run_virtual(std::map<std::string, std::string> env, int timeout_s)
{
    const std::string dir = scratch_dir();
    // emplace leaves a key the caller has set, so a test can override these defaults. One that
    // moves the trace or summary elsewhere gets that field back empty.
    env.emplace("VPCA9685_PACED", "0");
    env.emplace("VPCA9685_TRACE", dir + "/trace");
    env.emplace("VPCA9685_SUMMARY", dir + "/summary");
    Result r;
    r.outcome = run(target(), {.env = env, .timeout_s = timeout_s});
    r.trace = read_file(dir + "/trace");
    r.summary = read_file(dir + "/summary");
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

// The space after the number keeps LED1 from matching LED10. "LED0 on=85 off=4096" gives 85 and
// 4096; with no such line both counts stay at ~0u.
Counts channel(const std::string &summary, unsigned n)
{
    Counts c{~0u, ~0u};
    std::sscanf(summary_line(summary, "LED" + std::to_string(n) + " ").c_str(), "LED%*u on=%u off=%u", &c.on, &c.off);
    return c;
}

model::trace::Event write_at(model::BusTime at, std::uint8_t address, std::uint8_t reg, std::uint8_t value,
                             model::trace::Result result)
{
    model::trace::Event e = model::trace::transfer(at, result, {{.address = address, .bytes = {reg, value}}});
    // When nobody answers the address, that one byte is all that went on the wire, though the
    // message still holds reg and value.
    if (result == model::trace::Result::AddressNack)
        e.wire = 1;
    return e;
}

std::string write_line(model::BusTime at, std::uint8_t reg, std::uint8_t value)
{
    return model::trace::event_line(write_at(at, 0x7F, reg, value));
}

const char ENTER_VIEW[] = "\x1b[?1049h", LEAVE_VIEW[] = "\x1b[?25h\x1b[?1049l";

namespace {

// Reads the terminal until `done` holds, the child closes it, or the
// deadline passes.
template <typename Done>
void read_terminal(int master, std::string &screen, Done done, int timeout_ms)
{
    // One deadline for the whole call: each poll gets only what is left, so output that trickles
    // in cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (!done(screen)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return;  // EIO: the last process holding the terminal is gone
        screen.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

// On failure master stays -1 and slave empty, so a test can check for it. O_NOCTTY keeps the
// terminal from becoming the test process's own controlling one.
Terminal::Terminal()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
        close(master);
        master = -1;
    }
    if (master >= 0)
        slave = ptsname(master);
}

Terminal::~Terminal()
{
    if (master >= 0)
        close(master);
}

// Text already on the screen counts without another read. Passing the screen's present size as
// `from` accepts only what shows later.
bool Terminal::wait_for(const std::string &text, std::size_t from, int timeout_ms)
{
    read_terminal(master, screen, [&](const std::string &s) { return s.find(text, from) != std::string::npos; },
                  timeout_ms);
    return screen.find(text, from) != std::string::npos;
}

void Terminal::drain(int timeout_ms)
{
    read_terminal(master, screen, [](const std::string &) { return false; }, timeout_ms);
}

bool Terminal::resize(unsigned short columns, unsigned short rows)
{
    // winsize takes rows first, the other way round from the parameters.
    const winsize ws{rows, columns, 0, 0};
    return ioctl(master, TIOCSWINSZ, &ws) == 0;
}

std::vector<std::string> last_frame(const std::string &screen)
{
    // Searches back from the last clear-below to the home before it, so a frame still being drawn
    // after that is left out.
    const std::size_t end = screen.rfind("\x1b[J");
    const std::size_t begin = end == std::string::npos ? std::string::npos : screen.rfind("\x1b[H", end);
    std::vector<std::string> rows;
    if (begin == std::string::npos)
        return rows;
    std::string row;
    for (std::size_t i = begin + 3; i < end; ++i) {
        if (screen[i] == '\x1b') {
            // Stops on the letter that ends the sequence, and the loop's own ++i steps over it.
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

std::size_t cells(const std::string &row)
{
    // Skips UTF-8 continuation bytes, 10xxxxxx: C3 A9 is two bytes but one cell.
    std::size_t n = 0;
    for (unsigned char c : row)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool wait_for_state(pid_t pid, char state)
{
    // 2000 waits of 5 ms make the 10 s. A process that is gone reads as '?'.
    for (int i = 0; i < 2000 && process_state(pid) != state; ++i)
        usleep(5000);
    return process_state(pid) == state;
}

int wait_exit(const Job &job)
{
    int status = 0;
    for (int i = 0; i < 4000; ++i) {
        const pid_t done = waitpid(job.shell, &status, WNOHANG);
        if (done == job.shell)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(5000);
    }
    // Kills the job, not its shell: the shell is waiting for the job, ends once it dies, and is
    // reaped here.
    kill(job.pid, SIGKILL);
    waitpid(job.shell, &status, 0);
    return -1;
}

std::vector<std::string> sigrok(const std::string &arguments)
{
    std::vector<std::string> lines;
    // Bounded as every program a test runs: a decoder that hangs is killed.
    std::FILE *p = popen(("timeout 120 sigrok-cli " + arguments + " 2>&1").c_str(), "r");
    if (!p)
        return lines;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sigrok-cli " << arguments << ": status " << status;
    return lines;
}

long long timescale_ns(const std::string &vcd)
{
    const std::size_t at = vcd.find("$timescale ");
    if (at == std::string::npos)
        return 1;
    char *unit = nullptr;
    // The unit must follow the number directly: "10us" gives 10000, and a unit other than us or ms
    // is taken as ns.
    const long long n = std::strtoll(vcd.c_str() + at + 11, &unit, 10);
    return std::string(unit, 2) == "us" ? n * 1000 : std::string(unit, 2) == "ms" ? n * 1000000 : n;
}

// Decoders are numbered from 1 in the order of the -P options, so pwm-1 is pins[0]. A duty cycle
// of 12.5 % becomes 512 counts. A pin with no measurement has no entry in the map.
std::map<std::string, std::vector<double>> pwm_counts(const std::string &vcd, const std::vector<std::string> &pins)
{
    // One sample a count of the exerciser's 305 Hz (800 ns).
    std::string args = "-I vcd:downsample=" + std::to_string(800 / timescale_ns(read_file(vcd))) + " -i " + vcd;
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

}  // namespace e2e
