#include "preload/libc.h"

#include <dlfcn.h>

namespace vpca::libc {

void *lookup(const char *name) { return dlsym(RTLD_NEXT, name); }

void resolve_all()
{
    const auto all = [](const auto &...f) { (f.get(), ...); };
    all(open, open64, openat, openat64, open_2, open64_2, openat_2, openat64_2, read, write, pread, pread64, pwrite,
        pwrite64, readv, writev, preadv, pwritev, preadv64, pwritev64, preadv2, pwritev2, preadv64v2, pwritev64v2,
        read_chk, pread_chk, pread64_chk, close, dup, close_range, closefrom, dup2, dup3, fcntl, fcntl64, lseek,
        lseek64, ioctl, syscall, fopen, fopen64, fdopen, clock_nanosleep, exit_now, exit_now_c, execve, fexecve, execv, execvp, execvpe,
        execveat, stat, lstat, stat64, lstat64, fstat, fstat64, fstatat, fstatat64, statx, access, euidaccess,
        eaccess, faccessat, socket, socketpair, accept, accept4, pipe, pipe2, eventfd, epoll_create, epoll_create1,
        inotify_init1, inotify_init, timerfd_create, posix_openpt, signalfd, memfd_create, mkstemp, mkstemp64, mkostemp,
        mkostemp64, mkstemps, mkstemps64, mkostemps, mkostemps64, freopen, freopen64, tmpfile, tmpfile64, opendir, select, pselect, poll, ppoll,
        epoll_wait, epoll_pwait, cond_wait, cond_timedwait, cond_clockwait, sem_wait, sem_timedwait, sem_clockwait,
        sigtimedwait, sigwaitinfo, pause, sigsuspend);
}

}  // namespace vpca::libc
