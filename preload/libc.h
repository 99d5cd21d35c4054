// The C library's own functions behind the ones this library puts in their
// place. Each is looked up once (dlsym takes a lock): all of them when the
// library loads, so that a signal handler or a thread that reaches one
// never makes the first lookup; one that a constructor needs before then
// is looked up on its first call.
#pragma once

#include <atomic>
#include <cstdio>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace vpca::libc {

void *lookup(const char *name);

template <typename F>
struct Function {
    const char *name;
    mutable std::atomic<F> f{nullptr};

    F get() const
    {
        F p = f.load(std::memory_order_relaxed);
        if (!p) {
            p = reinterpret_cast<F>(lookup(name));
            f.store(p, std::memory_order_relaxed);
        }
        return p;
    }
    template <typename... A>
    auto operator()(A... a) const
    {
        return get()(a...);
    }
};

// Looks every one up; from the library's first constructor.
void resolve_all();

using Open = int (*)(const char *, int, ...);
using OpenAt = int (*)(int, const char *, int, ...);
using Open2 = int (*)(const char *, int);
using OpenAt2 = int (*)(int, const char *, int);
using Read = ssize_t (*)(int, void *, size_t);
using Write = ssize_t (*)(int, const void *, size_t);
using PRead = ssize_t (*)(int, void *, size_t, off_t);
using PRead64 = ssize_t (*)(int, void *, size_t, off64_t);
using PWrite = ssize_t (*)(int, const void *, size_t, off_t);
using PWrite64 = ssize_t (*)(int, const void *, size_t, off64_t);
using ReadV = ssize_t (*)(int, const iovec *, int);
using PReadV = ssize_t (*)(int, const iovec *, int, off_t);
using PReadV64 = ssize_t (*)(int, const iovec *, int, off64_t);
using PReadV2 = ssize_t (*)(int, const iovec *, int, off_t, int);
using PReadV64v2 = ssize_t (*)(int, const iovec *, int, off64_t, int);
using ReadChk = ssize_t (*)(int, void *, size_t, size_t);
using PReadChk = ssize_t (*)(int, void *, size_t, off_t, size_t);
using PRead64Chk = ssize_t (*)(int, void *, size_t, off64_t, size_t);
using Stat = int (*)(const char *, struct stat *);
using Stat64 = int (*)(const char *, struct stat64 *);
using FStat = int (*)(int, struct stat *);
using FStat64 = int (*)(int, struct stat64 *);
using FStatAt = int (*)(int, const char *, struct stat *, int);
using FStatAt64 = int (*)(int, const char *, struct stat64 *, int);

inline const Function<Open> open{"open"}, open64{"open64"};
inline const Function<OpenAt> openat{"openat"}, openat64{"openat64"};
inline const Function<Open2> open_2{"__open_2"}, open64_2{"__open64_2"};
inline const Function<OpenAt2> openat_2{"__openat_2"}, openat64_2{"__openat64_2"};
inline const Function<Read> read{"read"};
inline const Function<Write> write{"write"};
inline const Function<PRead> pread{"pread"};
inline const Function<PRead64> pread64{"pread64"};
inline const Function<PWrite> pwrite{"pwrite"};
inline const Function<PWrite64> pwrite64{"pwrite64"};
inline const Function<ReadV> readv{"readv"}, writev{"writev"};
inline const Function<PReadV> preadv{"preadv"}, pwritev{"pwritev"};
inline const Function<PReadV64> preadv64{"preadv64"}, pwritev64{"pwritev64"};
inline const Function<PReadV2> preadv2{"preadv2"}, pwritev2{"pwritev2"};
inline const Function<PReadV64v2> preadv64v2{"preadv64v2"}, pwritev64v2{"pwritev64v2"};
inline const Function<ReadChk> read_chk{"__read_chk"};
inline const Function<PReadChk> pread_chk{"__pread_chk"};
inline const Function<PRead64Chk> pread64_chk{"__pread64_chk"};
inline const Function<int (*)(int)> close{"close"}, dup{"dup"};
inline const Function<int (*)(unsigned, unsigned, int)> close_range{"close_range"};
inline const Function<void (*)(int)> closefrom{"closefrom"};
inline const Function<int (*)(int, int)> dup2{"dup2"};
inline const Function<int (*)(int, int, int)> dup3{"dup3"};
inline const Function<int (*)(int, int, ...)> fcntl{"fcntl"}, fcntl64{"fcntl64"};
inline const Function<off_t (*)(int, off_t, int)> lseek{"lseek"};
inline const Function<off64_t (*)(int, off64_t, int)> lseek64{"lseek64"};
inline const Function<int (*)(int, unsigned long, ...)> ioctl{"ioctl"};
inline const Function<long (*)(long, ...)> syscall{"syscall"};
inline const Function<FILE *(*)(const char *, const char *)> fopen{"fopen"}, fopen64{"fopen64"};
inline const Function<FILE *(*)(int, const char *)> fdopen{"fdopen"};
inline const Function<int (*)(clockid_t, int, const timespec *, timespec *)> clock_nanosleep{"clock_nanosleep"};
inline const Function<void (*)(int)> exit_now{"_exit"}, exit_now_c{"_Exit"};
inline const Function<int (*)(const char *, char *const[], char *const[])> execve{"execve"};
inline const Function<int (*)(int, char *const[], char *const[])> fexecve{"fexecve"};
inline const Function<int (*)(const char *, char *const[])> execv{"execv"}, execvp{"execvp"};
inline const Function<int (*)(const char *, char *const[], char *const[])> execvpe{"execvpe"};
inline const Function<int (*)(int, const char *, char *const[], char *const[], int)> execveat{"execveat"};
// The calls that hand the program a new descriptor number.
inline const Function<int (*)(int, int, int)> socket{"socket"};
inline const Function<int (*)(int, int, int, int *)> socketpair{"socketpair"};
inline const Function<int (*)(int, sockaddr *, socklen_t *)> accept{"accept"};
inline const Function<int (*)(int, sockaddr *, socklen_t *, int)> accept4{"accept4"};
inline const Function<int (*)(int *)> pipe{"pipe"};
inline const Function<int (*)(int *, int)> pipe2{"pipe2"};
inline const Function<int (*)(unsigned, int)> eventfd{"eventfd"};
inline const Function<int (*)(int)> epoll_create{"epoll_create"}, epoll_create1{"epoll_create1"},
    inotify_init1{"inotify_init1"};
inline const Function<int (*)()> inotify_init{"inotify_init"};
inline const Function<int (*)(int, int)> timerfd_create{"timerfd_create"};
inline const Function<int (*)(int)> posix_openpt{"posix_openpt"};
inline const Function<int (*)(int, const sigset_t *, int)> signalfd{"signalfd"};
inline const Function<int (*)(const char *, unsigned)> memfd_create{"memfd_create"};
inline const Function<int (*)(char *)> mkstemp{"mkstemp"}, mkstemp64{"mkstemp64"};
inline const Function<int (*)(char *, int)> mkostemp{"mkostemp"}, mkostemp64{"mkostemp64"},
    mkstemps{"mkstemps"}, mkstemps64{"mkstemps64"};
inline const Function<int (*)(char *, int, int)> mkostemps{"mkostemps"}, mkostemps64{"mkostemps64"};
inline const Function<FILE *(*)(const char *, const char *, FILE *)> freopen{"freopen"}, freopen64{"freopen64"};
inline const Function<FILE *(*)()> tmpfile{"tmpfile"}, tmpfile64{"tmpfile64"};
inline const Function<DIR *(*)(const char *)> opendir{"opendir"};

// The calls that block.
inline const Function<int (*)(int, fd_set *, fd_set *, fd_set *, timeval *)> select{"select"};
inline const Function<int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *)> pselect{
    "pselect"};
inline const Function<int (*)(pollfd *, nfds_t, int)> poll{"poll"};
inline const Function<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)> ppoll{"ppoll"};
inline const Function<int (*)(int, epoll_event *, int, int)> epoll_wait{"epoll_wait"};
inline const Function<int (*)(int, epoll_event *, int, int, const sigset_t *)> epoll_pwait{"epoll_pwait"};
inline const Function<int (*)(pthread_cond_t *, pthread_mutex_t *)> cond_wait{"pthread_cond_wait"};
inline const Function<int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *)> cond_timedwait{
    "pthread_cond_timedwait"};
inline const Function<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *)> cond_clockwait{
    "pthread_cond_clockwait"};
inline const Function<int (*)(sem_t *)> sem_wait{"sem_wait"};
inline const Function<int (*)(sem_t *, const timespec *)> sem_timedwait{"sem_timedwait"};
inline const Function<int (*)(sem_t *, clockid_t, const timespec *)> sem_clockwait{"sem_clockwait"};
inline const Function<int (*)(const sigset_t *, siginfo_t *, const timespec *)> sigtimedwait{"sigtimedwait"};
inline const Function<int (*)(const sigset_t *, siginfo_t *)> sigwaitinfo{"sigwaitinfo"};
inline const Function<int (*)()> pause{"pause"};
inline const Function<int (*)(const sigset_t *)> sigsuspend{"sigsuspend"};

inline const Function<Stat> stat{"stat"}, lstat{"lstat"};
inline const Function<Stat64> stat64{"stat64"}, lstat64{"lstat64"};
inline const Function<FStat> fstat{"fstat"};
inline const Function<FStat64> fstat64{"fstat64"};
inline const Function<FStatAt> fstatat{"fstatat"};
inline const Function<FStatAt64> fstatat64{"fstatat64"};
inline const Function<int (*)(int, const char *, int, unsigned, struct statx *)> statx{"statx"};
inline const Function<int (*)(const char *, int)> access{"access"}, euidaccess{"euidaccess"}, eaccess{"eaccess"};
inline const Function<int (*)(int, const char *, int, int)> faccessat{"faccessat"};

}  // namespace vpca::libc
