// The signals that end, stop or continue the program. An ending signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ends the process when it arrives, as
// without the controller, once the trace and the summary are whole: the
// handler only wakes a thread of the controller's, which finishes the
// outputs and then lets the signal take its default action. With the live
// view, the terminal is given back before the process stops or dies.
#pragma once

#include <atomic>
#include <csignal>

namespace vpca {

// Signals whose default action ends the process.
inline bool ends_a_process(int sig)
{
    switch (sig) {
    case SIGCHLD: case SIGCONT: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
    case SIGWINCH:
        return false;
    default: return sig > 0 && sig < NSIG;
    }
}

// Installs the handlers, only where the program left the default action;
// once, when the program is first on the bus (so that an interpreter that
// sets its own as it starts keeps them).
void take_signals(bool view);
// Whether they are taken: a transfer looks before it calls.
extern std::atomic<bool> signals_taken;
inline void take_signals_once(bool view)
{
    if (!signals_taken.load(std::memory_order_relaxed))
        take_signals(view);
}

// The program is on the bus: from now on an ending signal is finished on
// the controller's own thread (made again in a forked child).
void watch_signals();

// An ending signal came: the outputs are finished and the process dies of
// it.
void end_on_signal();

// The same, when no watcher could take it (it could not be made).
void end_on_signal_if_unwatched();

// At exit, the outputs finished: the watcher ends.
void stop_watching();

// Whether an ending signal is waiting.
bool signal_pending();

// Dies of `sig` by its default action; returns only if it is blocked.
void die_of(int sig);

// Runs with every signal blocked: the controller's own threads never run a
// program's handler.
template <typename F>
auto with_signals_blocked(F f)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    auto result = f();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace vpca
