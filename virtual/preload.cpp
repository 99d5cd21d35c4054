// The virtual PCA9685 as the exerciser meets it: the five wiringPi functions,
// loaded ahead of the bus library with LD_PRELOAD. Settings come from
// VPCA9685_* environment variables, read here and never by the program.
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
#include "report.h"
#include "wiringpi.h"

#define VPCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace vpca {
namespace {

struct Settings {
    std::string trace;
    std::uint64_t stop_after = 0;
    int stop_signal = 0;  // how to stop: 0 exits with status 0, else this signal
    unsigned scl_hz = 100000;
    bool paced = true;
    bool view = false;
    bool summary_to_stderr = true;
    std::string summary;
    bool fail_setup = false;
    bool fail_open = false;
    std::uint64_t mark_first = 0;
    std::uint64_t mark_every = 0;
    Pca9685::Config device;
    Faults faults;
    std::uint8_t address = Bus::DEFAULT_ADDRESS;
};

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::uint64_t env_number(const char *name, std::uint64_t fallback)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 0);
    if (errno || *end) {
        std::fprintf(stderr, "virtual PCA9685: %s=%s is not a number, using %" PRIu64 "\n", name, value, fallback);
        return fallback;
    }
    return n;
}

double env_real(const char *name, double fallback)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    char *end = nullptr;
    const double x = std::strtod(value, &end);
    if (*end || !(x >= 0)) {
        std::fprintf(stderr, "virtual PCA9685: %s=%s is not a frequency, using %g\n", name, value, fallback);
        return fallback;
    }
    return x;
}

bool env_flag(const char *name, bool fallback) { return env_number(name, fallback) != 0; }

Settings read_settings()
{
    Settings s;
    if (const char *t = env("VPCA9685_TRACE"))
        s.trace = t;
    s.stop_after = env_number("VPCA9685_STOP_AFTER", 0);
    s.stop_signal = static_cast<int>(env_number("VPCA9685_STOP_SIGNAL", 0));
    s.scl_hz = static_cast<unsigned>(env_number("VPCA9685_BUS_HZ", 100000));
    if (s.scl_hz < 1000 || s.scl_hz > 5000000) {
        std::fprintf(stderr, "virtual PCA9685: VPCA9685_BUS_HZ out of range, using 100000\n");
        s.scl_hz = 100000;
    }
    s.paced = env_flag("VPCA9685_PACED", true);
    s.view = env_flag("VPCA9685_VIEW", false);
    if (const char *value = std::getenv("VPCA9685_SUMMARY")) {
        s.summary_to_stderr = std::strcmp(value, "-") == 0;
        if (!s.summary_to_stderr)
            s.summary = value;  // empty: no summary
    }
    s.fail_setup = env_flag("VPCA9685_FAIL_SETUP", false);
    s.fail_open = env_flag("VPCA9685_FAIL_OPEN", false);
    s.faults.no_device = env_flag("VPCA9685_NO_DEVICE", false);
    s.faults.fail_every = env_number("VPCA9685_FAIL_EVERY", 0);
    s.faults.fail_reads = env_flag("VPCA9685_FAIL_READS", false);
    s.device.oscillator_hz = env_real("VPCA9685_OSC_HZ", 25e6);
    s.device.extclk_hz = env_real("VPCA9685_EXTCLK_HZ", 0);
    s.address = static_cast<std::uint8_t>(env_number("VPCA9685_ADDRESS", Bus::DEFAULT_ADDRESS) & 0x7F);
    s.mark_first = env_number("VPCA9685_MARK_FIRST", 0);
    s.mark_every = env_number("VPCA9685_MARK_EVERY", 0);
    return s;
}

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
    FILE *trace = nullptr;
    std::unique_ptr<LiveView> view;
    int handle = -1;           // the descriptor handed out by wiringPiI2CSetup
    std::uint8_t handle_address = 0;
    std::uint64_t calls = 0;   // register transfers the program asked for
    std::int64_t wall_origin;
    std::atomic<bool> finished{false};
};

Controller *controller = nullptr;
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
    if (c->trace) {
        std::fclose(c->trace);
        c->trace = nullptr;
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
    if (c.trace && mark)
        std::fprintf(c.trace, "%" PRId64 " M %" PRIu64 " %ld %" PRId64 "\n", c.bus.now(), c.calls, resident_kib(),
                     monotonic_ns() - c.wall_origin);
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
template <typename OnBus, typename Trace>
int transfer(int fd, OnBus on_bus, Trace trace)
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
        if (c.trace)
            trace(c, rc);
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
        controller->trace = std::fopen(controller->settings.trace.c_str(), "we");
        if (!controller->trace)
            std::fprintf(stderr, "virtual PCA9685: cannot write %s: %s\n", controller->settings.trace.c_str(),
                         std::strerror(errno));
        else
            std::fprintf(controller->trace, "# virtual PCA9685 at 0x%02x, SCL %u Hz, oscillator %.0f Hz\n",
                         controller->settings.address, controller->settings.scl_hz,
                         controller->settings.device.oscillator_hz);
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
    if (controller->trace)
        std::fprintf(controller->trace, "%" PRId64 " S %d\n", controller->bus.now(), rc);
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
        if (c.trace)
            std::fprintf(c.trace, "%" PRId64 " O %02x %d\n", c.bus.now(), devId & 0xFF, fd == -1 ? -1 : 0);
    }
    if (fd != -1 && c.settings.view && !c.view)
        c.view = vpca::LiveView::start(c.lock, c.bus, c.settings.paced);
    return fd;
}

VPCA_EXPORT int wiringPiI2CWriteReg8(int fd, int reg, int data)
{
    return vpca::transfer(
        fd, [&](vpca::Controller &c) {
            return c.bus.write_byte_data(c.handle_address, static_cast<std::uint8_t>(reg),
                                         static_cast<std::uint8_t>(data));
        },
        [&](vpca::Controller &c, int rc) {
            std::fprintf(c.trace, "%" PRId64 " W %02x %02x %02x %d\n", c.bus.now(), c.handle_address, reg & 0xFF,
                         data & 0xFF, rc);
        });
}

VPCA_EXPORT int wiringPiI2CReadReg8(int fd, int reg)
{
    return vpca::transfer(
        fd, [&](vpca::Controller &c) { return c.bus.read_byte_data(c.handle_address, static_cast<std::uint8_t>(reg)); },
        [&](vpca::Controller &c, int rc) {
            std::fprintf(c.trace, "%" PRId64 " R %02x %02x %d\n", c.bus.now(), c.handle_address, reg & 0xFF, rc);
        });
}

VPCA_EXPORT void delay(unsigned int howLong)
{
    vpca::end_on_signal();
    vpca::Controller &c = *controller;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.bus.idle(static_cast<vpca::BusTime>(howLong) * 1000000);
        if (c.trace)
            std::fprintf(c.trace, "%" PRId64 " D %u\n", c.bus.now(), howLong);
    }
    vpca::pace(c);
    vpca::end_on_signal();
}
