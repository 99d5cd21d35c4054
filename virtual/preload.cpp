// The virtual PCA9685 as the exerciser meets it: the five wiringPi functions,
// loaded ahead of the bus library with LD_PRELOAD, with the trace, the
// pacing to bus time, the stop point, the summary and the signals that end
// or stop the process.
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

#include <fcntl.h>
#include <unistd.h>

#include "bus.h"
#include "controller.h"
#include "live_view.h"
#include "output_file.h"
#include "pca9685/wiringpi.h"
#include "report.h"
#include "settings.h"
#include "state_file.h"
#include "trace.h"

#define VPCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace vpca {
namespace {

// A setting that cannot be taken stops the process before the program runs.
constexpr int EXIT_BAD_SETTING = 2;
// An output that could not be written makes a run that ended by itself fail.
constexpr int EXIT_OUTPUT_LOST = 1;

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::uint64_t resident_kib()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident * (sysconf(_SC_PAGESIZE) / 1024));
}

// Everything the controller keeps; made once, before main, and never freed:
// the process may end at any transaction.
struct Controller {
    explicit Controller(const Settings &s)
        : settings(s), bus(s.scl_hz, s.device, s.faults, s.address), wall_origin(monotonic_ns())
    {
    }

    Settings settings;
    std::mutex lock;  // the bus, against the live view
    Bus bus;
    std::unique_ptr<trace::Writer> trace;
    std::unique_ptr<StateFile> state;  // the chip kept in a file, when asked
    bool paced_from_state = false;     // the pacing begun at the file's bus time
    std::unique_ptr<LiveView> view;
    bool used = false;           // the program called one of the five functions
    bool output_lost = false;    // a trace or summary write failed
    int handle = -1;             // the descriptor handed out by wiringPiI2CSetup
    std::uint8_t handle_address = 0;
    std::uint64_t calls = 0;     // register transfers the program asked for
    std::int64_t wall_origin;
    std::atomic<bool> finished{false};
};

Controller *controller = nullptr;
volatile std::sig_atomic_t pending_signal = 0;
volatile std::sig_atomic_t resumed = 0;  // SIGCONT since the last pacing
// Deferred to the next transaction, so that the files are whole and the
// summary written before the process dies of the signal.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs `f` on the chip: with a state file, under its lock on the chip as
// the file holds it, stored again after.
template <typename F>
auto on_chip(Controller &c, F f)
{
    if (!c.state)
        return f();
    try {
        return c.state->with(c.bus, f);
    } catch (const StateError &e) {
        std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
        std::fflush(nullptr);
        _exit(1);
    }
}

void lost(Controller &c, const std::string &what)
{
    std::fprintf(stderr, "virtual PCA9685: %s\n", what.c_str());
    c.output_lost = true;
}

void trace_failed(Controller &c)
{
    lost(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(c.trace->errno_value()));
    c.trace.reset();
}

// One whole line at a time: a reader never sees half an event.
void record(Controller &c, const trace::Event &e)
{
    if (c.trace && !c.trace->put(trace::event_line(e)))
        trace_failed(c);
}

// The first call of any of the five functions: this process is a program of
// the controller's (a wrapper that only passes the preload on is not), and
// its trace begins.
void use(Controller &c)
{
    if (c.used)
        return;
    c.used = true;
    if (c.settings.trace.empty())
        return;
    const int fd = open(c.settings.trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd == -1) {
        lost(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(errno));
        return;
    }
    c.trace = std::make_unique<trace::Writer>(fd);
    if (!c.trace->put(trace::header_line({.address = c.settings.address,
                                          .scl_hz = c.settings.scl_hz,
                                          .oscillator_hz = c.settings.device.oscillator_hz,
                                          .extclk_hz = c.settings.device.extclk_hz})))
        trace_failed(c);
}

void write_summary(Controller &c)
{
    const std::string text = summary(c.bus);
    if (c.settings.summary_to_stderr) {
        if (!put_all(stderr, text))
            c.output_lost = true;  // nowhere left to say so
    } else if (!c.settings.summary.empty()) {
        OutputFile file(c.settings.summary);
        if (!file.stream() || !put_all(file.stream(), text) || !file.commit())
            lost(c, "cannot write the summary to " + file.error());
    }
}

// Gives the terminal back, writes the summary and closes the trace; once.
// False when an output was lost.
bool finish()
{
    Controller *c = controller;
    if (!c)
        return true;
    if (c->finished.exchange(true))
        return !c->output_lost;
    if (c->view)
        c->view->stop();
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->used) {
        on_chip(*c, [] {});  // the chip as the file has it now
        write_summary(*c);
    }
    if (c->trace && !c->trace->close())
        trace_failed(*c);
    c->trace.reset();
    return !c->output_lost;
}

// When the program ends by itself: a lost output fails the run.
void at_exit()
{
    if (!finish()) {
        std::fflush(nullptr);
        _exit(EXIT_OUTPUT_LOST);
    }
}

// A signal that would end the program ends it here, at a transaction
// boundary, once the terminal and the files are in order: then the process
// dies of that signal, as it would have without the controller.
void end_on_signal()
{
    const int sig = pending_signal;
    if (!sig)
        return;
    finish();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void pace(Controller &c)
{
    if (!c.settings.paced)
        return;
    // A chip from a state file carries its bus time over from earlier runs.
    if (c.state && !c.paced_from_state) {
        c.paced_from_state = true;
        c.wall_origin = monotonic_ns() - c.bus.now();
        return;
    }
    // A stopped program makes no transactions on a real bus: after SIGCONT
    // the bus goes on from now, it does not catch up.
    if (resumed) {
        resumed = 0;
        c.wall_origin = monotonic_ns() - c.bus.now();
        return;
    }
    const std::int64_t due = c.wall_origin + c.bus.now();
    // Sleep only when ahead by a millisecond or more: the deadline is
    // absolute, so the pass time stays right however coarse the sleeps.
    if (due - monotonic_ns() < 1000000)
        return;
    const timespec until{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !pending_signal) {
        if (resumed) {
            pace(c);
            return;
        }
    }
}

void after_transfer(Controller &c)
{
    ++c.calls;
    const std::uint64_t first = c.settings.mark_first, every = c.settings.mark_every;
    const bool mark = c.calls == first || (every && c.calls > first && (c.calls - first) % every == 0);
    if (mark) {
        trace::Event e{.at = c.bus.now(), .kind = trace::Kind::Mark};
        e.transfers = c.calls;
        e.rss_kib = resident_kib();
        e.wall_ns = monotonic_ns() - c.wall_origin;
        std::lock_guard<std::mutex> guard(c.lock);
        record(c, e);
    }
    if (c.settings.stop_after && c.calls >= c.settings.stop_after) {
        const bool whole = finish();
        // The program itself only ever ends by being killed: nothing it
        // left in a stdio buffer survives that.
        if (c.settings.stop_signal) {
            std::signal(c.settings.stop_signal, SIG_DFL);
            std::raise(c.settings.stop_signal);
        }
        std::exit(whole ? 0 : EXIT_OUTPUT_LOST);
    }
    pace(c);
}

// One register transfer on the handle wiringPiI2CSetup gave out, traced;
// -1 with errno as i2c-dev sets it when the handle is not the bus's or the
// device did not answer.
template <typename OnBus>
int transfer(int fd, trace::Kind kind, std::uint8_t reg, std::uint8_t value, OnBus on_bus)
{
    end_on_signal();
    Controller &c = *controller;
    int rc = -1, error = EBADF;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        use(c);
        // The handle wiringPiI2CSetup gave out, or a /dev/i2c-N descriptor
        // that the program opened itself and selected an address on.
        std::uint8_t address = c.handle_address;
        const bool ours = fd != -1 && (fd == c.handle || adapter_address(fd, address));
        if (ours) {
            rc = on_chip(c, [&] { return on_bus(c, address); });
            error = EREMOTEIO;
        }
        trace::Event e{.at = c.bus.now(), .kind = kind, .ok = rc != -1, .address = address, .reg = reg};
        e.value = kind == trace::Kind::Read ? static_cast<std::uint8_t>(rc) : value;
        record(c, e);
    }
    after_transfer(c);
    if (rc == -1)
        errno = error;
    return rc;
}

}  // namespace

bool controller_ready() { return controller != nullptr; }

unsigned controller_bus_number() { return controller->settings.bus_number; }

int controller_transfer(Message *messages, std::size_t count)
{
    end_on_signal();
    Controller &c = *controller;
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        use(c);
        rc = on_chip(c, [&] { return c.bus.transfer(messages, count); });
    }
    after_transfer(c);
    return rc;
}

namespace {

void on_ending_signal(int sig) { pending_signal = sig; }

void on_continue(int) { resumed = 1; }

// From a handler: the signal's default action, now (stop, or end).
void take_default_action(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
}

// Ctrl-Z: the terminal goes back to the shell before the process stops.
void on_terminal_stop(int sig)
{
    LiveView::leave_from_signal();
    take_default_action(sig);
    // Continued: the view comes back at its next frame.
    struct sigaction sa{};
    sa.sa_handler = on_terminal_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Any other signal that ends the process gives the terminal back first.
void on_fatal_signal(int sig)
{
    LiveView::leave_from_signal();
    take_default_action(sig);
}

// Only where the program left the default: its own handlers stay its own.
void take_signal(int sig, void (*handler)(int), int flags)
{
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction sa{};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

__attribute__((constructor)) void load()
{
    try {
        controller = new Controller(read_settings());
        if (!controller->settings.state.empty())
            controller->state = std::make_unique<StateFile>(controller->settings.state, controller->bus.image());
    } catch (const std::runtime_error &e) {  // SettingError, StateError
        std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
        _exit(EXIT_BAD_SETTING);
    }
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, on_ending_signal, 0);
    take_signal(SIGCONT, on_continue, SA_RESTART);
    if (controller->settings.view) {
        take_signal(SIGTSTP, on_terminal_stop, SA_RESTART);
        const int fatal[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
                             SIGPWR,  SIGSYS,  SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP};
        for (int sig : fatal)
            take_signal(sig, on_fatal_signal, 0);
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
            take_signal(sig, on_fatal_signal, 0);
    }
    std::atexit(at_exit);
}

}  // namespace
}  // namespace vpca

using vpca::controller;

VPCA_EXPORT int wiringPiSetup(void)
{
    vpca::end_on_signal();
    const int rc = controller->settings.fail_setup ? -1 : 0;
    std::lock_guard<std::mutex> guard(controller->lock);
    vpca::use(*controller);
    vpca::record(*controller, {.at = controller->bus.now(), .kind = vpca::trace::Kind::Setup, .ok = rc == 0});
    return rc;
}

VPCA_EXPORT int wiringPiI2CSetup(int devId)
{
    vpca::end_on_signal();
    vpca::Controller &c = *controller;
    int fd = -1;
    if (c.settings.fail_open) {
        errno = ENOENT;
    } else if (c.handle != -1) {
        fd = dup(c.handle);  // one bus, as the kernel gives one descriptor per open
    } else {
        // A real descriptor, so that the handle is one no other file has.
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    {
        std::lock_guard<std::mutex> guard(c.lock);
        vpca::use(c);
        if (fd != -1) {
            c.handle = fd;
            // Like i2c-dev, selecting an address does not probe it.
            c.handle_address = static_cast<std::uint8_t>(devId & 0x7F);
        }
        vpca::record(c, {.at = c.bus.now(),
                         .kind = vpca::trace::Kind::Open,
                         .ok = fd != -1,
                         .address = static_cast<std::uint8_t>(devId)});
    }
    if (fd != -1 && c.settings.view && !c.view)
        c.view = vpca::LiveView::start(c.lock, c.bus, c.settings.paced);
    return fd;
}

VPCA_EXPORT int wiringPiI2CWriteReg8(int fd, int reg, int data)
{
    const auto r = static_cast<std::uint8_t>(reg), v = static_cast<std::uint8_t>(data);
    return vpca::transfer(fd, vpca::trace::Kind::Write, r, v, [&](vpca::Controller &c, std::uint8_t address) {
        return c.bus.write_byte_data(address, r, v);
    });
}

VPCA_EXPORT int wiringPiI2CReadReg8(int fd, int reg)
{
    const auto r = static_cast<std::uint8_t>(reg);
    return vpca::transfer(fd, vpca::trace::Kind::Read, r, 0,
                          [&](vpca::Controller &c, std::uint8_t address) { return c.bus.read_byte_data(address, r); });
}

VPCA_EXPORT void delay(unsigned int howLong)
{
    vpca::end_on_signal();
    vpca::Controller &c = *controller;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        vpca::use(c);
        vpca::on_chip(c, [&] { c.bus.idle(static_cast<vpca::BusTime>(howLong) * 1000000); });
        vpca::trace::Event e{.at = c.bus.now(), .kind = vpca::trace::Kind::Delay};
        e.ms = howLong;
        vpca::record(c, e);
    }
    vpca::pace(c);
    vpca::end_on_signal();
}
