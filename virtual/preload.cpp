// The virtual PCA9685's controller, loaded into a program with LD_PRELOAD:
// the chip and its bus behind the program's /dev/i2c-N, with the trace, the
// bus time the program's sleeps move on, the pacing to bus time, the stop
// point, the summary and the signals that end or stop the process. Of the
// bus library's functions only wiringPiSetup is taken over, to fail when
// asked: nothing below it can.
#include <algorithm>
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

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    std::atomic<bool> used{false};  // the program opened the bus, or called wiringPiSetup
    bool output_lost = false;    // a trace or summary write failed
    std::uint64_t calls = 0;     // I2C transfers the program made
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

// A regular file the trace goes to, locked: when it holds this command's
// trace of the chip in the state file, the trace goes on at its end;
// otherwise it begins anew. True when it goes on.
bool join_trace(Controller &c, int fd, const std::string &header)
{
    if (flock(fd, LOCK_EX) != 0)
        return false;
    std::string first(header.size(), '\0');
    const bool same = c.state && pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
                      first == header;
    if (!same && ftruncate(fd, 0) != 0)
        lost(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    if (!same)
        (void)!::write(fd, header.data(), header.size());  // checked by the writer's next line
    flock(fd, LOCK_UN);
    return same;
}

// The first open of the bus (or call of wiringPiSetup): this process is a
// program of the controller's (a wrapper that only passes the preload on is
// not), and its trace begins, or, with a state file, goes on where another
// process of the same command left it.
void use(Controller &c)
{
    if (c.used)
        return;
    c.used = true;
    if (c.settings.trace.empty())
        return;
    const char *run = std::getenv("VPCA9685_RUN");
    const std::string header = trace::header_line({.address = c.settings.address,
                                                   .scl_hz = c.settings.scl_hz,
                                                   .oscillator_hz = c.settings.device.oscillator_hz,
                                                   .extclk_hz = c.settings.device.extclk_hz,
                                                   .run = c.state && run ? run : ""});
    // A FIFO or a device is written in place, from the start.
    struct stat st{};
    const bool regular = stat(c.settings.trace.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    const int flags = regular ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = open(c.settings.trace.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd == -1) {
        lost(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(errno));
        return;
    }
    c.trace = std::make_unique<trace::Writer>(fd);
    if (regular) {
        // A chip kept in a file is not in its power-on state: the trace
        // begins with what it holds.
        const auto begin = [&] {
            if (!join_trace(c, fd, header) && c.state)
                record(c, {.at = c.bus.now(), .kind = trace::Kind::Chip, .chip = c.bus.device().image()});
        };
        if (c.state) {
            // Lines go out in turn with the other processes on the chip.
            c.trace->share();
            on_chip(c, begin);
        } else {
            begin();
        }
    } else if (!c.trace->put(header)) {
        trace_failed(c);
    }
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

// The C library's own, past the ones below that move bus time.
int real_clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    static const auto real =
        reinterpret_cast<int (*)(clockid_t, int, const timespec *, timespec *)>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real(clock, flags, t, left);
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
    while (real_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !pending_signal) {
        if (resumed) {
            pace(c);
            return;
        }
    }
}

// A transfer done: counted, and marked in the trace when asked. On the chip,
// so that a shared trace stays in bus-time order.
void count_transfer(Controller &c)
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
}

void after_transfer(Controller &c)
{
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

}  // namespace

bool controller_ready() { return controller != nullptr; }

unsigned controller_bus_number() { return controller->settings.bus_number; }

bool controller_opened()
{
    Controller &c = *controller;
    if (c.settings.fail_open)
        return false;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        use(c);
    }
    if (c.settings.view && !c.view)
        c.view = LiveView::start(c.lock, c.bus, c.settings.paced);
    return true;
}

namespace {

// The transfer as it went on the wire: up to the byte nobody acknowledged;
// a read nobody answered shows the pulled-up line.
trace::Event traced(const Bus &bus, const Message *messages, std::size_t count, int rc)
{
    const Bus::Wire &wire = bus.last_wire();
    std::vector<trace::Message> m(count);
    std::size_t clocked = 0;  // up to the end of this message
    for (std::size_t i = 0; i < count; ++i) {
        m[i].address = messages[i].address;
        m[i].read = messages[i].read;
        m[i].bytes.assign(messages[i].data, messages[i].data + messages[i].length);
        clocked += 1 + messages[i].length;
        const bool answered = !wire.lost && (rc == 0 || clocked < wire.bytes);
        if (messages[i].read && !answered)
            std::fill(m[i].bytes.begin(), m[i].bytes.end(), 0xFF);
    }
    trace::Result result = trace::Result::Ok;
    if (wire.lost)
        result = trace::Result::Lost;
    else if (rc == -ENXIO)
        result = trace::Result::AddressNack;
    else if (rc != 0)
        result = trace::Result::DataNack;
    trace::Event e = trace::transfer(bus.now(), result, std::move(m));
    e.wire = wire.bytes;
    return e;
}

}  // namespace

int controller_transfer(Message *messages, std::size_t count)
{
    end_on_signal();
    Controller &c = *controller;
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        use(c);
        rc = on_chip(c, [&] {
            const int r = c.bus.transfer(messages, count);
            if (c.trace)
                record(c, traced(c.bus, messages, count, r));
            count_transfer(c);
            return r;
        });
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

// The command this process belongs to: its first process with the
// controller names it, and every process it starts inherits the name.
void name_the_run()
{
    if (std::getenv("VPCA9685_RUN"))
        return;
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    const std::string run = std::to_string(getpid()) + "-" + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    setenv("VPCA9685_RUN", run.c_str(), 0);
}

__attribute__((constructor)) void load()
{
    name_the_run();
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

namespace vpca {
namespace {

// A sleep of a program on the bus: the bus idles for as long, and the
// program goes on at once, or when the wall clock has caught up with the
// bus when paced. False in a process that has not touched the bus: its
// sleeps are its own.
bool sleep_on_bus(std::int64_t ns)
{
    Controller *c = controller;
    if (!c || !c->used || ns < 0)
        return false;
    end_on_signal();
    {
        std::lock_guard<std::mutex> guard(c->lock);
        on_chip(*c, [&] {
            c->bus.idle(ns);
            record(*c, {.at = c->bus.now(), .kind = trace::Kind::Delay, .ns = ns});
        });
    }
    pace(*c);
    end_on_signal();
    return true;
}

std::int64_t ns_of(const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool valid(const timespec *t) { return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L; }

}  // namespace
}  // namespace vpca

using vpca::controller;

VPCA_EXPORT int wiringPiSetup(void)
{
    vpca::end_on_signal();
    int rc = -1;
    if (!controller->settings.fail_setup) {
        // The library's own, when the program has one; the bus library's is
        // a no-op that returns 0.
        static const auto real = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "wiringPiSetup"));
        rc = real ? real() : 0;
    }
    std::lock_guard<std::mutex> guard(controller->lock);
    vpca::use(*controller);
    vpca::on_chip(*controller, [&] {
        vpca::record(*controller, {.at = controller->bus.now(), .kind = vpca::trace::Kind::Setup, .ok = rc == 0});
    });
    return rc;
}

VPCA_EXPORT int nanosleep(const timespec *duration, timespec *left)
{
    if (vpca::valid(duration) && vpca::sleep_on_bus(vpca::ns_of(*duration))) {
        if (left)
            *left = {};
        return 0;
    }
    const int rc = vpca::real_clock_nanosleep(CLOCK_REALTIME, 0, duration, left);
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
}

VPCA_EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    // The clocks that run while a program sleeps; a deadline becomes the
    // time left until it.
    const bool wall = clock == CLOCK_MONOTONIC || clock == CLOCK_REALTIME || clock == CLOCK_BOOTTIME;
    if (wall && vpca::valid(t)) {
        std::int64_t ns = vpca::ns_of(*t);
        if (flags & TIMER_ABSTIME) {
            timespec now;
            clock_gettime(clock, &now);
            ns = std::max<std::int64_t>(0, ns - vpca::ns_of(now));
        }
        if (vpca::sleep_on_bus(ns)) {
            if (left && !(flags & TIMER_ABSTIME))
                *left = {};
            return 0;
        }
    }
    return vpca::real_clock_nanosleep(clock, flags, t, left);
}

VPCA_EXPORT int usleep(useconds_t us)
{
    const timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    return nanosleep(&t, nullptr);
}

VPCA_EXPORT unsigned sleep(unsigned seconds)
{
    timespec t{static_cast<time_t>(seconds), 0};
    if (nanosleep(&t, &t) == -1)
        return static_cast<unsigned>(t.tv_sec + (t.tv_nsec > 0));  // cut short by a signal
    return 0;
}
