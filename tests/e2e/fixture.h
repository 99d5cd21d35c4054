// What the end-to-end tests share: the installed tree under test, the
// exerciser on the virtual chip with its trace and summary, traces made by
// hand, pseudo-terminals for the live view, and sigrok's decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "installed_tree.h"
#include "model/trace.h"
#include "transactions.h"

namespace e2e {

// The tree under test, from the test program's command line.
const Target &target();

// The gtest main of an end-to-end test program: its own options taken
// out, then every test run.
int main(int argc, char **argv, const char *name);

// Register transfers a start-up and a pass make, from the expected
// traffic (wiringPiSetup and the delay are none).
std::size_t startup_transfers();
std::size_t pass_transfers();

std::size_t count(const std::string &text, const std::string &what);
std::size_t lines(const std::string &text);
void write_file(const std::string &path, const std::string &text);
Transactions concat(std::initializer_list<Transactions> parts);

// The environment for the wrapper running a program of the machine's own:
// a sanitized controller's runtime ahead of it, and none of that
// program's leaks reported.
std::map<std::string, std::string> wrapper_env();

// The exerciser on the virtual chip, unpaced, traced and summed up.
struct Result {
    Outcome outcome;
    std::string trace, summary;
};
Result run_virtual(std::map<std::string, std::string> env, int timeout_s = 20);

// The summary's line that begins with `start`.
std::string summary_line(const std::string &summary, const std::string &start);

struct Counts {
    unsigned on, off;
    bool operator==(const Counts &o) const { return on == o.on && off == o.off; }
};
// Channel n's counts as the summary gives them.
Counts channel(const std::string &summary, unsigned n);

// An SMBus byte-data write, as a trace holds it.
model::trace::Event write_at(model::BusTime at, std::uint8_t address, std::uint8_t reg, std::uint8_t value,
                             model::trace::Result result = model::trace::Result::Ok);
// The same as a line, to the chip at 0x7f.
std::string write_line(model::BusTime at, std::uint8_t reg, std::uint8_t value);

// A pseudo-terminal, and what it has shown so far.
struct Terminal {
    Terminal();
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    // Reads until `text` has shown after `from`, at most `timeout_ms` in
    // all; whether it did.
    bool wait_for(const std::string &text, std::size_t from = 0, int timeout_ms = 10000);
    // Reads until the last process holding the terminal has gone, or the
    // time is up.
    void drain(int timeout_ms = 10000);
    // Resizes it, as a terminal window does.
    bool resize(unsigned short columns, unsigned short rows);
    int master = -1;
    std::string slave, screen;
};

// The alternate screen entered, and left with the cursor shown.
extern const char ENTER_VIEW[], LEAVE_VIEW[];

// The rows of the last whole frame on a screen (each frame begins at the
// top left and ends clearing below), without the escape sequences.
std::vector<std::string> last_frame(const std::string &screen);
// Terminal cells: a UTF-8 character is one.
std::size_t cells(const std::string &row);

// Waits for a process to be in `state` (R, S, T...), at most 10 s.
bool wait_for_state(pid_t pid, char state);
// A job's status from its shell; -1 when it has not ended within 20 s, and
// then it is killed.
int wait_exit(const Job &job);

// What a sigrok-cli command printed, a line each.
std::vector<std::string> sigrok(const std::string &arguments);
// The ns a unit of a VCD's time is.
long long timescale_ns(const std::string &vcd);
// The duty cycles sigrok's pwm decoder measures on each output named, in
// counts of 4096; the first and last of each are cut by the window.
std::map<std::string, std::vector<double>> pwm_counts(const std::string &vcd, const std::vector<std::string> &pins);

}  // namespace e2e
