// The installed tree under test and the processes run from it: the
// exerciser or another installed program, started as a person or a service
// manager would, optionally on the virtual controller and on a
// pseudo-terminal, with what it left behind collected.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "model/trace.h"
#include "transactions.h"

namespace e2e {

// Where the installed tree is and how to start its binaries: natively, or
// under qemu-user with a sysroot. From the test's command line:
// --prefix=DIR --libdir=DIR [--qemu=PATH --sysroot=DIR --cpu=CORE --supervisor=PATH]
// [--preload-first=LIB].
struct Target {
    std::string prefix;
    std::string libdir;  // the private libraries, under the prefix
    std::string qemu;
    std::string sysroot;
    std::string cpu = "cortex-a7";  // qemu's -cpu: the Raspberry Pi 2's for armhf
    std::string preload_first;  // a sanitizer runtime that must load first
    // The machine's own supervisor, for a tree of another architecture
    // whose programs run under qemu-user; by default the tree's.
    std::string supervisor_path;

    // Takes its own options out of argv; false on a missing --prefix or --libdir.
    static bool from_arguments(int &argc, char **argv, Target &t);
    std::string program() const { return prefix + "/bin/pca9685-exercise"; }
    std::string controller() const { return prefix + "/" + libdir + "/libvpca9685.so"; }
    std::string supervisor() const
    {
        return supervisor_path.empty() ? prefix + "/bin/pca9685-virtual" : supervisor_path;
    }
};

struct Options {
    // Run by the supervisor, on the virtual chip (pca9685-virtual -- ...).
    bool virtual_controller = true;
    std::string preload_ahead;  // a library the supervisor preloads ahead of the shim
    std::map<std::string, std::string> env;  // VPCA9685_* settings
    std::string tool;                        // another installed program (bin/TOOL), instead of the exerciser
    std::vector<std::string> args;
    std::vector<std::string> wrapper;        // a command that runs it, as `timeout 10`
    std::string command;                     // a program of the machine's own, as /usr/sbin/i2cdetect
    // Then it is killed, and the test fails naming it: a bound from what
    // the run should take (the slowest, two passes under qemu-user, take
    // about 3 s), so that a program that runs away fails within seconds.
    int timeout_s = 20;
};

struct Outcome {
    bool exited = false;
    int exit_status = -1;
    int signal = 0;
    std::string out, err;
};

// Runs to the end with standard output and error collected; a minimal
// environment plus the settings, in a session of its own, so that nothing
// it runs can reach the terminal the tests were started from. Throws, naming the command, when it has
// not ended within o.timeout_s.
Outcome run(const Target &t, const Options &o);

// Waits for a child to end, for at most `seconds`; then kills it and
// throws, naming `what` was waited for. Its wait status.
int wait_for(pid_t pid, int seconds, const std::string &what);

// Starts it in a session of its own on `terminal` (a pseudo-terminal's
// slave) and returns its pid, for the caller to wait for.
pid_t start_on_terminal(const Target &t, const Options &o, const std::string &terminal);

// A job on `terminal` as a shell runs one: the shell leads a session on it
// (with stty tostop) and waits; the job has a process group of its own, in
// the foreground or in the background. The shell exits with the job's
// status, 128 + the signal when it was killed.
struct Job {
    pid_t shell = -1;  // the caller's child
    pid_t pid = -1;    // the program
};
Job start_job_on_terminal(const Target &t, const Options &o, const std::string &terminal, bool foreground);

// R, S, T (stopped), Z...; '?' when there is no such process.
char process_state(pid_t pid);

// The first child of a process, 0 when it has none (yet).
pid_t child_of(pid_t parent);
// The program a run started: the supervisor's child (the supervisor is the
// child of `runner`, a process that called run()), waited for up to 5 s.
pid_t program_of(pid_t runner);

std::string read_file(const std::string &path);

// A fresh directory for one test's files, inside the test process's own
// temporary directory, which goes when the process ends (unless
// E2E_KEEP_FILES is set); a forked child's go with its parent's.
std::string scratch_dir();

// The register transfers and delays in a virtual controller trace; throws
// on a line that does not read.
Transactions trace_transactions(const std::string &trace_text);

// Every event of a trace; throws on a line that does not read.
std::vector<model::trace::Event> trace_events(const std::string &trace_text);

}  // namespace e2e
