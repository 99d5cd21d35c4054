#include "interpose/process.h"

#include <atomic>

#include <pthread.h>
#include <unistd.h>

namespace vpca {

namespace {

std::atomic<pid_t> pid{0};

void know_pid() { pid.store(getpid(), std::memory_order_relaxed); }

// At load, before any call of the program's, and again in a forked child;
// a vfork child runs no fork handler, and keeps its parent's.
__attribute__((constructor(101))) void watch_forks()
{
    know_pid();
    pthread_atfork(nullptr, nullptr, know_pid);
}

}  // namespace

pid_t own_pid()
{
    // Before this library's first constructor, in one of another's.
    if (pid.load(std::memory_order_relaxed) == 0)
        know_pid();
    return pid.load(std::memory_order_relaxed);
}

bool in_vfork_child() { return getpid() != own_pid(); }

}  // namespace vpca
