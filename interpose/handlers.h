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
    explicit SignalsHeld(bool hold) : hold_(hold)
    {
        if (!hold_)
            return;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsHeld()
    {
        if (hold_)
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    bool hold_;
    sigset_t old_;
};

}  // namespace vpca
