#include "preload/user_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vpca {

namespace {

// The calling thread's stack, looked up at its first copy.
struct Stack {
    std::uintptr_t low = 0, high = 0;
    bool known = false;
    const void *program = nullptr;  // the frame of the program's call
};
__attribute__((tls_model("initial-exec"))) thread_local Stack stack;

std::atomic<pid_t> own_pid{0};

pid_t pid()
{
    pid_t p = own_pid.load(std::memory_order_relaxed);
    if (!p) {
        p = getpid();
        own_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

bool on_stack(const void *p, std::size_t n)
{
    if (!stack.known) {
        stack.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *base;
            std::size_t size;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                stack.low = reinterpret_cast<std::uintptr_t>(base);
                stack.high = stack.low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    const auto frame = reinterpret_cast<std::uintptr_t>(stack.program);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // On another stack (sigaltstack, a coroutine's): not known to be mapped.
    if (!frame || frame < stack.low || frame >= stack.high)
        return false;
    return at >= frame && at <= stack.high && n <= stack.high - at;
}

enum class Copy { Done, Fault, Unavailable };

Copy through_kernel(void *to, const void *from, std::size_t n, bool out)
{
    iovec local{out ? const_cast<void *>(from) : to, n};
    iovec remote{out ? to : const_cast<void *>(from), n};
    const int saved = errno;
    const ssize_t got = out ? process_vm_writev(pid(), &local, 1, &remote, 1, 0)
                            : process_vm_readv(pid(), &local, 1, &remote, 1, 0);
    const int error = errno;
    errno = saved;
    if (got == static_cast<ssize_t>(n))
        return Copy::Done;
    if (got >= 0 || error == EFAULT)
        return Copy::Fault;
    return Copy::Unavailable;  // ENOSYS, EPERM: a sandbox without the call
}

bool copy(void *to, const void *from, std::size_t n, bool out)
{
    if (n == 0)
        return true;
    const void *program = out ? to : from;
    if (!program)
        return false;
    if (!on_stack(program, n)) {
        const Copy c = through_kernel(to, from, n, out);
        if (c != Copy::Unavailable)
            return c == Copy::Done;
    }
    std::memcpy(to, from, n);
    return true;
}

}  // namespace

ProgramCall::ProgramCall(const void *frame) : outer_(stack.program) { stack.program = frame; }

ProgramCall::~ProgramCall() { stack.program = outer_; }

bool copy_in(void *to, const void *from, std::size_t n) { return copy(to, from, n, false); }

bool copy_out(void *to, const void *from, std::size_t n) { return copy(to, from, n, true); }

void user_memory_forked() { own_pid.store(0, std::memory_order_relaxed); }

}  // namespace vpca
