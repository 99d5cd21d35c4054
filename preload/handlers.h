// Whether the program has a signal handler of its own: a transfer holds
// every signal off (it is uninterruptible, as the kernel's is) only once
// one could run in the middle of it. A signal's default action (ending,
// stopping) and an ignored signal run no code of the program's, so until
// the program sets a handler a transfer makes no system call for the
// mask. The shim only watches the calls that set one; it sets none.
#pragma once

#include <atomic>

namespace vpca {

extern std::atomic<bool> program_has_handlers;

// A handler given to sigaction, signal and the like: one that runs code.
void handler_set(void (*handler)(int));

}  // namespace vpca
