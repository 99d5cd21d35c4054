// The process's copies and ends: a fork, an exec and _exit lose no line of
// the trace. Before a fork the trace's buffer goes out (else both
// processes would write it), and the child is a copy that has made no
// transfer yet; before an exec it goes out too; _exit finishes the outputs
// as exit does, and so does a signal the program sends itself to end by
// (Python, after a KeyboardInterrupt it did not catch, restores SIGINT's
// default and kills itself with it).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "preload/controller.h"
#include "preload/libc.h"
#include "preload/signals.h"
#include "preload/stop.h"
#include "preload/user_memory.h"

namespace vpca {

namespace {

bool locked_for_fork = false;

void flush_trace(Controller &c)
{
    if (c.trace && !c.trace->flush())
        report_lost_output(c, "cannot write the trace to " + c.settings.trace);
}

void before_fork()
{
    Controller *c = controller;
    if (!c || inside_controller())
        return;
    c->lock.lock();
    locked_for_fork = true;
    flush_trace(*c);
}

void after_fork(bool child)
{
    Controller *c = controller;
    if (child) {
        user_memory_forked();
        if (c) {
            c->forked = true;
            c->transfers = 0;
            c->owner = getpid();
        }
    }
    if (locked_for_fork) {
        locked_for_fork = false;
        c->lock.unlock();
    }
}

__attribute__((constructor)) void watch_forks()
{
    pthread_atfork(before_fork, [] { after_fork(false); }, [] { after_fork(true); });
}

void before_exec()
{
    Controller *c = controller;
    if (!c || inside_controller())
        return;
    ChipLock guard(*c);
    flush_trace(*c);
}

// _exit in this process, not in a vfork child sharing its memory.
void before_exit_now()
{
    Controller *c = controller;
    if (c && !inside_controller() && c->owner == getpid())
        finish();
}

// Whether sending `sig` to `pid` ends this process by the signal's default
// action, now: itself or its group, a signal that terminates, left at its
// default, not blocked.
bool ends_itself(pid_t pid, int sig)
{
    if ((pid != 0 && pid != getpid()) || !ends_a_process(sig))
        return false;
    // SIGKILL's action is always the default, and it cannot be blocked.
    struct sigaction now{};
    sigset_t blocked;
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL &&
           pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && !sigismember(&blocked, sig);
}

void before_ending_itself(pid_t pid, int sig)
{
    Controller *c = controller;
    const int saved = errno;
    // Not from inside the controller (a handler that interrupted it), nor
    // twice.
    if (c && c->on_bus && !c->finished.load() && ends_itself(pid, sig))
        before_exit_now();
    errno = saved;
}

std::vector<char *> arguments(const char *first, va_list ap, char ***envp)
{
    std::vector<char *> argv{const_cast<char *>(first)};
    while (argv.back())
        argv.push_back(va_arg(ap, char *));
    if (envp)
        *envp = va_arg(ap, char **);
    return argv;
}

}  // namespace
}  // namespace vpca

using namespace vpca;

VPCA_EXPORT void _exit(int status)
{
    before_exit_now();
    libc::exit_now(status);
    __builtin_unreachable();
}

VPCA_EXPORT int kill(pid_t pid, int sig)
{
    before_ending_itself(pid, sig);
    return libc::kill(pid, sig);
}

VPCA_EXPORT int raise(int sig)
{
    before_ending_itself(0, sig);
    return libc::raise(sig);
}

VPCA_EXPORT void _Exit(int status)
{
    before_exit_now();
    libc::exit_now_c(status);
    __builtin_unreachable();
}

VPCA_EXPORT int execve(const char *path, char *const argv[], char *const envp[])
{
    before_exec();
    return libc::execve(path, argv, envp);
}
VPCA_EXPORT int fexecve(int fd, char *const argv[], char *const envp[])
{
    before_exec();
    return libc::fexecve(fd, argv, envp);
}
VPCA_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags)
{
    before_exec();
    return libc::execveat(dirfd, path, argv, envp, flags);
}
VPCA_EXPORT int execv(const char *path, char *const argv[])
{
    before_exec();
    return libc::execv(path, argv);
}
VPCA_EXPORT int execvp(const char *file, char *const argv[])
{
    before_exec();
    return libc::execvp(file, argv);
}
VPCA_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[])
{
    before_exec();
    return libc::execvpe(file, argv, envp);
}
VPCA_EXPORT int execl(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    const std::vector<char *> argv = arguments(arg, ap, nullptr);
    va_end(ap);
    return execv(path, argv.data());
}
VPCA_EXPORT int execlp(const char *file, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    const std::vector<char *> argv = arguments(arg, ap, nullptr);
    va_end(ap);
    return execvp(file, argv.data());
}
VPCA_EXPORT int execle(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    char **envp = nullptr;
    const std::vector<char *> argv = arguments(arg, ap, &envp);
    va_end(ap);
    return execve(path, argv.data(), envp);
}
