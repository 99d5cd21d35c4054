// Whether the program has a signal handler of its own: a transfer holds
// every signal off (it is uninterruptible, as the kernel's is) only once
// one could run in the middle of it. A signal's default action (ending,
// stopping) and an ignored signal run no code of the program's, so until
// the program sets a handler a transfer makes no system call for the
// mask. The shim only watches the calls that set one; it sets none.
#pragma once

#include <atomic>

#include <csignal>

#include <pthread.h>

namespace vpca {

extern std::atomic<bool> program_has_handlers;

// A handler given to sigaction, signal and the like: one that runs code.
void handler_set(void (*handler)(int));

// Every signal held off for as long as it lives, when `hold` (a transfer
// made while the program has a handler).
class SignalsHeld {
public:
    explicit SignalsHeld(bool hold) { hold_if(hold); }
    // Held from now on, when `hold` and not already (a handler another
    // thread set since the guard was made).
    void hold_if(bool hold)
    {
        if (!hold || hold_)
            return;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
        hold_ = true;
    }
    ~SignalsHeld()
    {
        if (hold_)
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    bool hold_ = false;
    sigset_t old_;
};

}  // namespace vpca
