#include "preload/signals.h"

#include "preload/live_view.h"
#include "preload/stop.h"

namespace vpca {

namespace {

volatile std::sig_atomic_t pending_signal = 0;
volatile std::sig_atomic_t resumed = 0;  // SIGCONT since the last pacing
// Deferred to the next transfer, so that the files are whole and the
// summary written before the process dies of the signal.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

}  // namespace

void take_signals(bool view)
{
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, on_ending_signal, 0);
    take_signal(SIGCONT, on_continue, SA_RESTART);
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

// A signal that would end the program ends it here, at a transfer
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

bool signal_pending() { return pending_signal != 0; }

bool take_resumed()
{
    if (!resumed)
        return false;
    resumed = 0;
    return true;
}

}  // namespace vpca
