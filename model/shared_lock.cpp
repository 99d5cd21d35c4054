#include "model/shared_lock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace model {

namespace {

constexpr std::uint32_t WAITING = 0x80000000u;  // thread ids stay below 2^22 (PID_MAX_LIMIT)
constexpr long RECHECK_NS = 20'000'000;         // how often a waiter looks whether the holder lives
constexpr int SPINS = 200;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

std::atomic_ref<std::uint32_t> at(std::uint32_t *word) { return std::atomic_ref<std::uint32_t>(*word); }

}  // namespace

long raw_syscall(long number, long a, long b, long c, long d)
{
    // The C library's own: in a program with the shim preloaded, `syscall`
    // is the shim's, which serves the program's calls on the bus.
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real ? real(number, a, b, c, d, 0L, 0L) : (errno = ENOSYS, -1);
}

namespace {

// Not FUTEX_PRIVATE_FLAG: the word is shared between processes.
long futex(std::uint32_t *word, int op, std::uint32_t value, const timespec *timeout)
{
    return raw_syscall(SYS_futex, reinterpret_cast<long>(word), op, static_cast<long>(value),
                       reinterpret_cast<long>(timeout));
}

// Whether the thread holding the lock has died. A thread id of a process
// that has ended is gone; one that lives answers kill's check, or EPERM.
bool holder_died(std::uint32_t holder)
{
    const pid_t id = static_cast<pid_t>(holder & ~WAITING);
    return id > 0 && kill(id, 0) == -1 && errno == ESRCH;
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
    std::uint32_t expected = 0;
    if (at(word).compare_exchange_strong(expected, me, std::memory_order_acquire))
        return false;
    // A holder keeps it for a transfer, a microsecond or two: a short spin
    // first, before the waiting that costs two system calls.
    for (int i = 0; i < SPINS; ++i) {
        cpu_relax();
        expected = at(word).load(std::memory_order_relaxed);
        if (expected == 0 && at(word).compare_exchange_weak(expected, me, std::memory_order_acquire))
            return false;
    }
    const int saved = errno;
    const timespec recheck{0, RECHECK_NS};
    for (;;) {
        // Marked as waited for, so that the holder wakes us; taken as
        // waited for too, since others may still wait.
        if (expected == 0) {
            if (at(word).compare_exchange_weak(expected, me | WAITING, std::memory_order_acquire))
                break;
            continue;
        }
        if (!(expected & WAITING) &&
            !at(word).compare_exchange_weak(expected, expected | WAITING, std::memory_order_relaxed))
            continue;
        const std::uint32_t held = expected | WAITING;
        if (futex(word, FUTEX_WAIT, held, &recheck) == -1 && errno == ETIMEDOUT && holder_died(held)) {
            expected = held;
            if (at(word).compare_exchange_strong(expected, me | WAITING, std::memory_order_acquire)) {
                errno = saved;
                return true;
            }
            continue;
        }
        expected = at(word).load(std::memory_order_relaxed);
    }
    errno = saved;
    return false;
}

void release_shared_lock(std::uint32_t *word)
{
    if (at(word).exchange(0, std::memory_order_release) & WAITING) {
        const int saved = errno;
        futex(word, FUTEX_WAKE, 1, nullptr);
        errno = saved;
    }
}

}  // namespace model
