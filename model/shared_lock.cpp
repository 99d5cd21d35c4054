#include "model/shared_lock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace model {

namespace {

constexpr long POLL_NS = 4'000'000;     // how often a waiter not next in turn looks again
constexpr unsigned DEAD_CHECK_EVERY = 5;  // polls between looks whether a holder lives

std::atomic_ref<std::uint32_t> at(std::uint32_t *word) { return std::atomic_ref<std::uint32_t>(*word); }

}  // namespace

long raw_syscall(long number, long a, long b, long c, long d, long e, long f)
{
    // The C library's own: in a program with the shim preloaded, `syscall`
    // is the shim's, which serves the program's calls on the bus.
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real ? real(number, a, b, c, d, e, f) : (errno = ENOSYS, -1);
}

namespace {

// Who waits on the turn word: the waiter whose turn is next (a release
// wakes it alone), and the others (who look again when it is taken).
constexpr long TURN_OWNER = 1, OTHERS = 2;

// Asleep while *word is `value`, for a millisecond at most (not
// FUTEX_PRIVATE_FLAG: the word is shared between processes).
void wait_on(std::uint32_t *word, std::uint32_t value, long who)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += POLL_NS;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_BITSET, static_cast<long>(value),
                reinterpret_cast<long>(&until), 0, who);
}

// Whether the thread holding the lock has died. A thread id of a process
// that has ended is gone; one that lives answers kill's check, or EPERM.
bool holder_died(std::uint32_t holder)
{
    const pid_t id = static_cast<pid_t>(holder);
    if (id <= 0)
        return false;
    if (kill(id, 0) == -1)
        return errno == ESRCH;
    // Killed but not yet waited for (a zombie, whose parent may be the very
    // waiter): its state in /proc, read with the kernel's own calls (a
    // descriptor that lives for the read alone, only while a waiter has
    // waited this long).
    char path[40], stat[256];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(id));
    const long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT;
    const long n = raw_syscall(SYS_read, fd, reinterpret_cast<long>(stat), sizeof stat - 1, 0);
    raw_syscall(SYS_close, fd, 0, 0, 0);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')'.
    const char *paren = std::strrchr(stat, ')');
    return paren && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
}

std::atomic<unsigned> forks{0};
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t cached_id = 0;
__attribute__((tls_model("initial-exec"))) thread_local unsigned cached_at = ~0u;

}  // namespace

std::uint32_t own_thread_id()
{
    static const bool watching = [] {
        // A forked child's thread has an id of its own.
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)watching;
    const unsigned now = forks.load(std::memory_order_relaxed);
    if (cached_at != now) {
        cached_id = static_cast<std::uint32_t>(gettid());
        cached_at = now;
    }
    return cached_id;
}

bool take_shared_lock(std::uint32_t *word)
{
    const std::uint32_t me = own_thread_id();
    std::uint32_t *const turn = word + 1;
    // Taken when free and nobody else's turn is next.
    const auto try_take = [&] {
        const std::uint32_t next = at(turn).load(std::memory_order_acquire);
        if (next != 0 && next != me)
            return false;
        std::uint32_t free = 0;
        if (!at(word).compare_exchange_strong(free, me, std::memory_order_acquire))
            return false;
        if (next == me)
            at(turn).store(0, std::memory_order_relaxed);
        return true;
    };
    if (try_take())
        return false;
    const int saved = errno;
    for (unsigned polls = 1;; ++polls) {
        if (try_take())
            break;
        // Asks for the next turn: the holder hands the lock over at its next
        // release, and wakes this thread alone.
        std::uint32_t none = 0;
        at(turn).compare_exchange_strong(none, me, std::memory_order_relaxed);
        const std::uint32_t next = at(turn).load(std::memory_order_relaxed);
        // Asleep until woken for its turn, or another's turn has come and
        // gone, or a millisecond has passed.
        if (next != 0)
            wait_on(turn, next, next == me ? TURN_OWNER : OTHERS);
        if (polls % DEAD_CHECK_EVERY != 0)
            continue;
        // A thread that died waiting for its turn gives it up; one that
        // died holding the lock, the lock.
        if (next != 0 && next != me && holder_died(next)) {
            std::uint32_t dead = next;
            at(turn).compare_exchange_strong(dead, 0, std::memory_order_relaxed);
        }
        std::uint32_t dead = at(word).load(std::memory_order_relaxed);
        if (dead != 0 && holder_died(dead) &&
            at(word).compare_exchange_strong(dead, me, std::memory_order_acquire)) {
            std::uint32_t mine = me;
            at(turn).compare_exchange_strong(mine, 0, std::memory_order_relaxed);
            errno = saved;
            return true;
        }
    }
    errno = saved;
    return false;
}

bool holds_shared_lock(const std::uint32_t *word)
{
    return std::atomic_ref<const std::uint32_t>(*word).load(std::memory_order_relaxed) == own_thread_id();
}

void release_shared_lock(std::uint32_t *word)
{
    at(word).store(0, std::memory_order_release);
    // A waiter whose turn is next is woken; the others look again within
    // a millisecond, so that a release costs no system call while one
    // process holds the bus for a run of transfers.
    if (at(word + 1).load(std::memory_order_relaxed) != 0) {
        const int saved = errno;
        raw_syscall(SYS_futex, reinterpret_cast<long>(word + 1), FUTEX_WAKE_BITSET, 1, 0, 0, TURN_OWNER);
        errno = saved;
    }
}

}  // namespace model
