// A lock in memory that processes share (a state file, the command's bus),
// the same four bytes on every architecture, so that an armhf program under
// qemu-user and the machine's own supervisor agree on it. Two words: the
// holder's thread id, and the id of the waiter whose turn is next. A
// release makes no system call unless a waiter asked for the next turn (it
// is handed the lock and woken); the other waiters look again every few
// milliseconds, or when that turn is taken. So no waiter spins, and the
// lock changes hands at the release after a waiter asked, without a
// system call at the releases between. A process killed holding it
// (SIGKILL halfway through a transfer) leaves its id there, and a waiter,
// finding no such thread, takes the lock over and is told, so that it can
// go on from what the dead holder left whole.
#pragma once

#include <cstdint>

namespace model {

// Takes the lock at `word` (and `word + 1`); true when its holder had died
// holding it.
bool take_shared_lock(std::uint32_t *word);
void release_shared_lock(std::uint32_t *word);
// Whether the calling thread holds it (a signal handler that interrupted
// its own thread's hold).
bool holds_shared_lock(const std::uint32_t *word);

// A system call straight to the kernel, whatever a preloaded library puts
// in the C library's `syscall` place (futex, for the lock and the ring).
long raw_syscall(long number, long a, long b, long c, long d, long e = 0, long f = 0);

// The calling thread's id as the kernel knows it, without a system call
// after the first in a thread (and again after a fork).
std::uint32_t own_thread_id();

}  // namespace model
