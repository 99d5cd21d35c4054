// The virtual PCA9685 as the exerciser meets it: the five wiringPi functions,
// loaded ahead of the bus library with LD_PRELOAD, with the trace, the
// pacing to bus time, the stop point and the summary.
#include <atomic>
#include <cerrno>
#include <cinttypes>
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
#include "live_view.h"
#include "pca9685/wiringpi.h"
#include "report.h"
#include "settings.h"
#include "trace.h"

#define VPCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace vpca {
namespace {

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long resident_kib()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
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
    FILE *trace_file = nullptr;
    std::unique_ptr<LiveView> view;
    int handle = -1;           // the descriptor handed out by wiringPiI2CSetup
    std::uint8_t handle_address = 0;
    std::uint64_t calls = 0;   // register transfers the program asked for
    std::int64_t wall_origin;
    std::atomic<bool> finished{false};
};

Controller *controller = nullptr;

// One whole line at a time: a reader never sees half an event.
void record(Controller &c, const trace::Event &e)
{
    if (c.trace_file)
        std::fputs(trace::event_line(e).c_str(), c.trace_file);
}
volatile std::sig_atomic_t pending_signal = 0;
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig) { pending_signal = sig; }

void write_summary(Controller &c)
{
    const std::string text = summary(c.bus);
    if (c.settings.summary_to_stderr) {
        std::fputs(text.c_str(), stderr);
    } else if (!c.settings.summary.empty()) {
        if (FILE *f = std::fopen(c.settings.summary.c_str(), "we")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
}

// Gives the terminal back, writes the summary and flushes the trace; once.
void finish()
{
    Controller *c = controller;
    if (!c || c->finished.exchange(true))
        return;
    if (c->view)
        c->view->stop();
    std::lock_guard<std::mutex> guard(c->lock);
    write_summary(*c);
    if (c->trace_file) {
        std::fclose(c->trace_file);
        c->trace_file = nullptr;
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
    const std::int64_t due = c.wall_origin + c.bus.now();
    // Sleep only when ahead by a millisecond or more: the deadline is
    // absolute, so the pass time stays right however coarse the sleeps.
    if (due - monotonic_ns() < 1000000)
        return;
    const timespec until{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !pending_signal) {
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
        record(c, e);
    }
    if (c.settings.stop_after && c.calls >= c.settings.stop_after) {
        finish();
        // The program itself only ever ends by being killed: nothing it
        // left in a stdio buffer survives that.
        if (c.settings.stop_signal > 0 && c.settings.stop_signal < NSIG) {
            std::signal(c.settings.stop_signal, SIG_DFL);
            std::raise(c.settings.stop_signal);
        }
        std::exit(0);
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
        if (fd != -1 && fd == c.handle) {
            rc = on_bus(c);
            error = EREMOTEIO;
        }
        trace::Event e{.at = c.bus.now(), .kind = kind, .ok = rc != -1, .address = c.handle_address, .reg = reg};
        e.value = kind == trace::Kind::Read ? static_cast<std::uint8_t>(rc) : value;
        record(c, e);
    }
    after_transfer(c);
    if (rc == -1)
        errno = error;
    return rc;
}

__attribute__((constructor)) void load()
{
    controller = new Controller(read_settings());
    if (!controller->settings.trace.empty()) {
        controller->trace_file = std::fopen(controller->settings.trace.c_str(), "we");
        if (!controller->trace_file)
            std::fprintf(stderr, "virtual PCA9685: cannot write %s: %s\n", controller->settings.trace.c_str(),
                         std::strerror(errno));
        else
            std::fputs(trace::header_line({.address = controller->settings.address,
                                           .scl_hz = controller->settings.scl_hz,
                                           .oscillator_hz = controller->settings.device.oscillator_hz,
                                           .extclk_hz = controller->settings.device.extclk_hz})
                           .c_str(),
                       controller->trace_file);
    }
    for (int sig : ENDING_SIGNALS) {
        struct sigaction old{};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_DFL) {
            struct sigaction sa{};
            sa.sa_handler = on_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    }
    std::atexit(finish);
}

}  // namespace
}  // namespace vpca

using vpca::controller;

VPCA_EXPORT int wiringPiSetup(void)
{
    vpca::end_on_signal();
    const int rc = controller->settings.fail_setup ? -1 : 0;
    std::lock_guard<std::mutex> guard(controller->lock);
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
    return vpca::transfer(fd, vpca::trace::Kind::Write, r, v, [&](vpca::Controller &c) {
        return c.bus.write_byte_data(c.handle_address, r, v);
    });
}

VPCA_EXPORT int wiringPiI2CReadReg8(int fd, int reg)
{
    const auto r = static_cast<std::uint8_t>(reg);
    return vpca::transfer(fd, vpca::trace::Kind::Read, r, 0,
                          [&](vpca::Controller &c) { return c.bus.read_byte_data(c.handle_address, r); });
}

VPCA_EXPORT void delay(unsigned int howLong)
{
    vpca::end_on_signal();
    vpca::Controller &c = *controller;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.bus.idle(static_cast<vpca::BusTime>(howLong) * 1000000);
        vpca::trace::Event e{.at = c.bus.now(), .kind = vpca::trace::Kind::Delay};
        e.ms = howLong;
        vpca::record(c, e);
    }
    vpca::pace(c);
    vpca::end_on_signal();
}
