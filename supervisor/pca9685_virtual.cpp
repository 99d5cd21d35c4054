// pca9685-virtual: the supervisor. It makes the command's bus (the chip in
// a file of its own or the state file, and the shared memory its processes
// find the chip and the supervisor through), starts the command with the
// shim preloaded, takes every event the command's processes hand it, and
// keeps every job that does not belong in a program: the trace, the live
// view, the summary and the end of the run. A signal from the terminal
// reaches the command as without the virtual chip; the supervisor waits
// for the command to end, then writes what is left and ends as it did.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/state_file.h"
#include "settings/signals.h"
#include "supervisor/command_line.h"
#include "supervisor/live_view.h"
#include "supervisor/outputs.h"
#include "virtual_bus/ring.h"
#include "virtual_bus/segment.h"

extern char **environ;

namespace supervisor {

namespace {

constexpr int EXIT_OUTPUT_LOST = 1;
// How often the supervisor looks at the ring when nothing wakes it: a
// writer wakes it when the ring passes half full, and the command's end
// (SIGCHLD) at once.
constexpr long LOOK_EVERY_NS = 100'000'000;

volatile sig_atomic_t child = 0;

// A signal some process sent the supervisor (kill, as a service manager or
// a user at a shell would) goes to the command, which ends as it would; the
// supervisor then finishes and ends the same way. One the kernel sent (the
// terminal's Ctrl-C, Ctrl-\\, a hang-up) reached the command's processes in
// the foreground already, and the supervisor's own SIGPIPE is its own.
void pass_on(int sig, siginfo_t *info, void *)
{
    const int saved = errno;
    if (child > 0 && info->si_code <= 0 && info->si_pid != getpid())
        kill(child, sig);
    errno = saved;
}

// The command's end (SIGCHLD) wakes the supervisor's wait for records at
// once: the segment's doorbell, a futex wake, safe in a handler.
std::atomic<vbus::Segment *> waiting_on{nullptr};
void wake_supervisor(int)
{
    const int saved = errno;
    if (vbus::Segment *s = waiting_on.load())
        vbus::ring_doorbell(*s);
    errno = saved;
}

// Signals the supervisor's own faults raise keep their default action.
bool passed_on(int sig)
{
    switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS:
        return false;
    default: return vpca::ends_a_process(sig);
    }
}

// Ctrl-Z: the terminal is given back before the supervisor stops with the
// command, and the command goes on with it (fg continues the whole job; a
// SIGCONT sent to the supervisor alone continues the command too).
void stop_too(int sig)
{
    const int saved = errno;
    vpca::LiveView::leave_for_stop();
    struct sigaction dfl{}, ours{};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, &ours);
    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, &old);
    raise(sig);  // stopped here, until continued
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(sig, &ours, nullptr);
    if (child > 0)
        kill(child, SIGCONT);
    errno = saved;
}

// A handler of the supervisor's own is reset to the default in the command
// by exec; a signal the supervisor found ignored stays so, for the command
// too, as it would without the virtual chip.
void take_signals()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now{};
        if (!passed_on(sig) || sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa{};
        sa.sa_sigaction = pass_on;
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction now{};
    if (sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
        struct sigaction sa{};
        sa.sa_handler = stop_too;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTSTP, &sa, nullptr);
    }
}

std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The command's environment: the user's, the shim after whatever is
// preloaded already (a sanitizer's runtime must come first), and the
// variable that leads to the bus.
std::vector<std::string> command_environment(const Request &r, const std::string &bus)
{
    std::vector<std::string> env;
    std::string preload;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0)
            preload = *e + 11;
        else if (std::strncmp(*e, vbus::BUS_VARIABLE, std::strlen(vbus::BUS_VARIABLE)) != 0 ||
                 (*e)[std::strlen(vbus::BUS_VARIABLE)] != '=')
            env.emplace_back(*e);
    }
    if (!r.shim.empty())
        preload = preload.empty() ? r.shim : preload + ":" + r.shim;
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    if (!bus.empty())
        env.push_back(std::string(vbus::BUS_VARIABLE) + "=" + bus);
    return env;
}

[[noreturn]] void exec_command(const Request &r, std::vector<std::string> env)
{
    std::vector<std::string> argv = r.command;
    std::vector<char *> args = pointers(argv), envp = pointers(env);
    execve(args[0], args.data(), envp.data());
    const int error = errno;
    std::fprintf(stderr, "pca9685-virtual: %s: %s\n", args[0], std::strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

// Ends as the command ended: its status, or killed by the same signal
// (without a core of the supervisor's own).
[[noreturn]] void end_as(int status, bool outputs_whole)
{
    std::fflush(nullptr);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    _exit(code == 0 && !outputs_whole ? EXIT_OUTPUT_LOST : code);
}

std::string run_name()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return std::to_string(getpid()) + "-" + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Whether the command is the installed exerciser, named or not.
bool runs_the_exerciser(const Request &r)
{
    struct stat a, b;
    return r.exerciser || (stat(r.command[0].c_str(), &a) == 0 &&
                           stat((own_directory() + "/pca9685-exercise").c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                           a.st_ino == b.st_ino);
}

int supervise(const Request &r)
{
    const vpca::Settings &s = r.settings;
    for (std::string vpca::Settings::*output : {&vpca::Settings::trace, &vpca::Settings::summary, &vpca::Settings::record})
        if (!(s.*output).empty() && names_a_bus(s.*output)) {
            std::fprintf(stderr, "pca9685-virtual: %s=%s: names the bus, an I2C adapter's node\n",
                         vpca::setting_of(output).name, (s.*output).c_str());
            return EXIT_USAGE;
        }
    // On a real bus (--record) there is no chip: the recorder passes the
    // command's calls to the kernel.
    const model::Bus power_on(s.bus_chips(), s.scl_hz, s.faults());
    std::unique_ptr<model::StateFile> chip;
    if (!r.record) {
        try {
            chip = s.state.empty() ? model::StateFile::anonymous(power_on)
                                   : std::make_unique<model::StateFile>(s.state, power_on);
        } catch (const model::StateError &e) {
            std::fprintf(stderr, "pca9685-virtual: %s\n", e.what());
            return EXIT_USAGE;
        }
    }
    vbus::Made bus;
    try {
        bus = vbus::make_segment(s, chip ? "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(chip->fd())
                                         : std::string());
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "pca9685-virtual: %s\n", e.what());
        return 1;
    }
    vbus::Segment &segment = *bus.segment;
    TraceOut trace(s.trace, {.scl_hz = s.scl_hz, .chips = s.bus_chips(), .run = s.state.empty() ? "" : run_name()},
                   true, !s.state.empty());
    // The recording: what the recorder saw reach the bus, in front of a
    // real adapter or of the chip.
    const bool scl_asked = r.given(vpca::setting_of(&vpca::Settings::scl_hz).name);
    TraceOut recording(s.record,
                       {.scl_hz = r.record ? real_bus_clock(s, scl_asked) : s.scl_hz, .chips = s.bus_chips()},
                       false);
    take_signals();
    waiting_on = &segment;
    struct sigaction chld{};
    chld.sa_handler = wake_supervisor;
    chld.sa_flags = SA_RESTART;
    sigemptyset(&chld.sa_mask);
    sigaction(SIGCHLD, &chld, nullptr);
    std::vector<std::string> env = command_environment(r, bus.name);
    const pid_t pid = fork();
    if (pid == -1) {
        std::fprintf(stderr, "pca9685-virtual: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0)
        exec_command(r, std::move(env));
    child = pid;

    // The view's copy of the chip, brought up to the shared one a few times
    // a second.
    std::mutex view_lock;
    model::Bus shown = power_on;
    std::unique_ptr<vpca::LiveView> view;
    bool view_tried = false;
    const auto take = [&](const vbus::Record &rec) { trace.take(rec); };
    const auto record = [&](const vbus::Record &rec) { recording.take(rec); };
    int status = 0;
    for (;;) {
        vbus::wait_for_records(segment, LOOK_EVERY_NS);
        vbus::drain(segment.ring, take);
        vbus::drain(segment.recording, record);
        if (chip && s.view && !view_tried && segment.run.on_bus) {
            view_tried = true;
            // The exerciser reads no keys: the view may take them.
            view = vpca::LiveView::start(view_lock, shown, s.paced, runs_the_exerciser(r));
            // A run that would show nothing for minutes says why.
            if (!view)
                std::fprintf(stderr, "virtual PCA9685: no terminal, so no live view; the program runs on\n"
                                     "virtual PCA9685: (--trace FILE and --summary FILE say what it did)\n");
        }
        if (view) {
            const model::Bus::Image now = chip->snapshot();
            std::lock_guard<std::mutex> guard(view_lock);
            shown.restore(now);
        }
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done == -1 && errno != EINTR) {
            status = 1 << 8;
            break;
        }
    }
    child = 0;
    // A process killed holding the chip may have stored a transaction it
    // had not published yet; after this, the rings take nothing more.
    vbus::close_rings(segment, chip.get());
    vbus::drain(segment.ring, take);
    vbus::drain(segment.recording, record);
    if (view)
        view->stop();
    bool whole = trace.close();
    whole = recording.close() && whole;
    // Records a process of the command could not hand over: it went on after
    // the command's end (a background process), and the trace lacks them.
    for (const auto &[ring, out] : {std::pair{&segment.ring, &trace}, std::pair{&segment.recording, &recording}})
        if (!out->path().empty() && ring->dropped) {
            std::fprintf(stderr,
                         "virtual PCA9685: %llu events of processes that outlived the command are not in the trace %s\n",
                         static_cast<unsigned long long>(ring->dropped), out->path().c_str());
            whole = false;
        }
    if (chip && segment.run.on_bus) {
        model::Bus last = power_on;
        last.restore(chip->snapshot());
        whole = write_summary(s, last) && whole;
    }
    end_as(status, whole);
}

}  // namespace
}  // namespace supervisor

int main(int argc, char **argv)
{
    const supervisor::Request r = supervisor::read_command_line(argc, argv);
    return supervisor::supervise(r);
}
