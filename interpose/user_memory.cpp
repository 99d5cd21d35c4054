#include "interpose/user_memory.h"
#include "interpose/process.h"

#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vpca {

__attribute__((tls_model("initial-exec"))) thread_local UserWindow user_window;

namespace {

// The calling thread's stack, looked up at its first call.
struct Stack {
    std::uintptr_t low = 0, high = 0;
    bool known = false;
};
__attribute__((tls_model("initial-exec"))) thread_local Stack stack;

// The process whose memory the calls reach: a vfork child's is its
// parent's.
pid_t pid() { return own_pid(); }

void know_the_stack()
{
    stack.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *base;
    std::size_t size;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        stack.low = reinterpret_cast<std::uintptr_t>(base);
        stack.high = stack.low + size;
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

ProgramCall::ProgramCall(const void *frame) : outer_(user_window)
{
    if (!stack.known)
        know_the_stack();
    const auto f = reinterpret_cast<std::uintptr_t>(frame);
    // On another stack (sigaltstack, a coroutine's): not known to be mapped.
    user_window = f && f >= stack.low && f < stack.high ? UserWindow{f, stack.high} : UserWindow{};
}

bool copy_slowly(void *to, const void *from, std::size_t n, bool out)
{
    if (n == 0)
        return true;
    if (!(out ? to : from))
        return false;
    iovec local{out ? const_cast<void *>(from) : to, n};
    iovec remote{out ? to : const_cast<void *>(from), n};
    const int saved = errno;
    const ssize_t got = out ? process_vm_writev(pid(), &local, 1, &remote, 1, 0)
                            : process_vm_readv(pid(), &local, 1, &remote, 1, 0);
    const int error = errno;
    errno = saved;
    if (got == static_cast<ssize_t>(n))
        return true;
    if (got >= 0 || error == EFAULT)
        return false;
    // ENOSYS, EPERM: a sandbox without the call; copied as it stands.
    std::memcpy(to, from, n);
    return true;
}


}  // namespace vpca
