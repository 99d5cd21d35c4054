#include "preload/signals.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>

#include <pthread.h>
#include <unistd.h>

#include "preload/bus_time.h"
#include "preload/controller.h"
#include "preload/libc.h"
#include "preload/live_view.h"
#include "preload/stop.h"

namespace vpca {

namespace {

volatile std::sig_atomic_t pending_signal = 0;
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The watcher: a thread that waits on a pipe the handler writes one byte
// into (write is async-signal-safe; nothing else the handler does takes a
// lock). A forked child has none until it makes its own.
int wake[2] = {-1, -1};
constexpr char WAKE = 1, STOP = 0;
std::atomic<bool> watching{false};
pthread_t watcher;
bool watcher_joinable = false;  // made by this process

void on_ending_signal(int sig)
{
    const int saved = errno;
    if (!pending_signal)
        pending_signal = sig;
    Controller *c = controller;
    if (watching.load()) {
        const char byte = WAKE;
        (void)!libc::write(wake[1], &byte, 1);
    } else if (!c || !c->on_bus || c->forked) {
        // Nothing of this process's to finish (a forked copy makes its
        // watcher at its first transfer): the signal acts now.
        die_of(sig);
    }
    errno = saved;
}

// Ctrl-Z: the terminal goes back to the shell before the process stops.
void on_terminal_stop(int sig)
{
    LiveView::leave_from_signal();
    die_of(sig);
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
    die_of(sig);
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

void *watch(void *)
{
    controllers_own_thread();
    for (;;) {
        char byte;
        const ssize_t n = libc::read(wake[0], &byte, 1);
        if (n == 1 && byte == STOP)
            return nullptr;
        if (n == 1 && pending_signal)
            end_on_signal();
        else if (n == 0 || (n < 0 && errno != EINTR))
            return nullptr;
    }
}

void forked_child()
{
    watching.store(false);
    watcher_joinable = false;  // the parent's
}

}  // namespace

void die_of(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    libc::raise(sig);  // the C library's: the outputs are finished, or there are none
}

std::atomic<bool> signals_taken{false};

void take_signals(bool view)
{
    // Once a process (a forked child inherits them, an exec starts afresh).
    if (signals_taken.exchange(true))
        return;
    // SA_RESTART: the program's own calls go on as if no handler were
    // there, until the signal ends the process.
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, on_ending_signal, SA_RESTART);
    static const bool registered = pthread_atfork(nullptr, nullptr, forked_child) == 0;
    (void)registered;
    if (!view)
        return;
    take_signal(SIGTSTP, on_terminal_stop, SA_RESTART);
    const int fatal[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
                         SIGPWR,  SIGSYS,  SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP};
    for (int sig : fatal)
        take_signal(sig, on_fatal_signal, 0);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        take_signal(sig, on_fatal_signal, 0);
}

void watch_signals()
{
    if (watching.load())
        return;
    static std::mutex starting;
    std::lock_guard<std::mutex> guard(starting);
    if (watching.load())
        return;
    // A forked child's copy of the pipe is its parent's too: its own.
    if (wake[0] != -1) {
        libc::close(wake[0]);
        libc::close(wake[1]);
    }
    if (pipe2(wake, O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;
        return;
    }
    if (with_signals_blocked([] { return pthread_create(&watcher, nullptr, watch, nullptr); }) != 0)
        return;
    watcher_joinable = true;
    watching.store(true);
    // A signal that came before the watcher was there.
    if (pending_signal) {
        const char byte = WAKE;
        (void)!libc::write(wake[1], &byte, 1);
    }
}

// The outputs finished first, then the process dies of the signal, as it
// would have without the controller.
void end_on_signal()
{
    const int sig = pending_signal;
    if (!sig)
        return;
    finish();
    die_of(sig);
}

bool signal_pending() { return pending_signal != 0; }

void stop_watching()
{
    if (!watcher_joinable || pthread_equal(watcher, pthread_self()))
        return;
    watching.store(false);
    const char byte = STOP;
    if (libc::write(wake[1], &byte, 1) == 1)
        pthread_join(watcher, nullptr);
    watcher_joinable = false;
}

void end_on_signal_if_unwatched()
{
    if (pending_signal && !watching.load())
        end_on_signal();
}

}  // namespace vpca
