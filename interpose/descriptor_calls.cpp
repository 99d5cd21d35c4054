// The C library's descriptor calls in the program's place: each hands a
// descriptor of the adapter to the backend (backend.h) and passes every
// other file through untouched. The ways a program reaches a descriptor
// are all here: the opens (and stdio's), read and write and their
// positioned, vectored and fortified forms, close and its ranges, dup and
// fcntl, descriptors passed over sockets, the standard streams, and
// syscall() for the calls libraries make through it.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "interpose/backend.h"
#include "interpose/handlers.h"
#include "interpose/libc.h"
#include "interpose/process.h"
#include "interpose/user_memory.h"

namespace vpca {

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

// A vfork child keeps nothing of descriptors: what the library keeps is
// its parent's (process.h). One system call, only where a descriptor of the
// adapter is concerned.
bool keeps(int fd) { return !adapter(fd) || !in_vfork_child(); }
void forget_kept(int fd)
{
    if (keeps(fd))
        forget(fd);
}
void copied_kept(int from, int to)
{
    if (keeps(from) && keeps(to))
        copied(from, to);
}

// Any open: the backend's node, or the C library's open and what the
// backend makes of the descriptor it gives.
template <typename Real>
int open_path(int dirfd, const char *path, int flags, Real real)
{
    if (serves_open(dirfd, path))
        return open_node(dirfd, path, flags);
    const int fd = real();
    if (fd == -1) {
        if (errno == ENOENT && serves_missing(dirfd, path))
            return open_node(dirfd, path, flags);
        return -1;
    }
    forget_kept(fd);  // a number the kernel hands out is a new file
    return opened(fd, path, flags);
}

mode_t mode_of(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The mode goes on only where the flags say it was given.
#define VPCA_MODE                                                                                               \
    va_list ap;                                                                                                 \
    va_start(ap, flags);                                                                                        \
    const mode_t mode = mode_of(flags, ap);                                                                     \
    va_end(ap)

// The vectored forms: each segment one read or write, as the kernel loops
// over them for a driver without read_iter (do_loop_readv_writev).
template <typename Each>
ssize_t vectored(const iovec *iov, int iovcnt, int flags, Each each)
{
    if (iovcnt < 0 || iovcnt > IOV_MAX)
        return fail(EINVAL);
    if (flags & ~RWF_HIPRI)
        return fail(EOPNOTSUPP);
    iovec v[IOV_MAX];
    if (!copy_in(v, iov, static_cast<std::size_t>(iovcnt) * sizeof v[0]))
        return fail(EFAULT);
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (v[i].iov_len == 0)
            continue;
        const ssize_t n = each(v[i].iov_base, v[i].iov_len);
        if (n < 0)
            return total ? total : -1;
        total += n;
        if (static_cast<std::size_t>(n) != v[i].iov_len)
            break;
    }
    return total;
}

// stdio on the adapter: a stream whose reads and writes are transfers,
// with the descriptor as its fileno for the program's ioctls.
ssize_t stream_read(void *cookie, char *buf, size_t size);
ssize_t stream_write(void *cookie, const char *buf, size_t size);
int stream_close(void *cookie) { return close(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie))); }

FILE *adapter_stream(int fd, const char *mode)
{
    const cookie_io_functions_t io{stream_read, stream_write, nullptr, stream_close};
    FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), mode, io);
    if (f)
        f->_fileno = fd;
    return f;
}

int flags_of_mode(const char *mode)
{
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w' || mode[0] == 'a')
        flags |= O_CREAT;
    if (std::strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    if (std::strchr(mode, 'x'))
        flags |= O_EXCL;
    return flags;
}

template <typename Real>
FILE *open_stream(const char *path, const char *mode, Real real)
{
    if (!mode)
        return real(path, mode);
    const auto stream_of_node = [&]() -> FILE * {
        const int fd = open_node(AT_FDCWD, path, flags_of_mode(mode));
        if (fd == -1)
            return nullptr;
        FILE *f = adapter_stream(fd, mode);
        if (!f)
            libc::close(fd);
        return f;
    };
    if (stream_names_node(path))
        return stream_of_node();
    FILE *f = real(path, mode);
    if (f)
        forget_kept(fileno(f));
    else if (errno == ENOENT && serves_missing(AT_FDCWD, path))
        return stream_of_node();
    return f;
}

void forget_range(unsigned first, unsigned last)
{
    const unsigned top = std::min<unsigned>(last, highest_descriptor());
    if (first <= top && in_vfork_child())
        return;
    for (unsigned fd = first; fd <= top && fd <= INT_MAX; ++fd)
        forget(static_cast<int>(fd));
}

ssize_t stream_read(void *cookie, char *buf, size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    const auto s = proven_adapter(fd);
    return s ? adapter_read(fd, *s, buf, size) : fail(EBADF);
}

ssize_t stream_write(void *cookie, const char *buf, size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    const auto s = proven_adapter(fd);
    if (!s)
        return fail(EBADF);
    const ssize_t n = adapter_write(fd, *s, buf, size);
    return n < 0 ? 0 : n;  // stdio's convention: 0 is an error
}

}  // namespace
}  // namespace vpca

using namespace vpca;

VPCA_EXPORT int open(const char *path, int flags, ...)
{
    VPCA_MODE;
    return open_path(AT_FDCWD, path, flags, [&] { return libc::open(path, flags, mode); });
}
VPCA_EXPORT int open64(const char *path, int flags, ...)
{
    VPCA_MODE;
    return open_path(AT_FDCWD, path, flags, [&] { return libc::open64(path, flags, mode); });
}
VPCA_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    VPCA_MODE;
    return open_path(dirfd, path, flags, [&] { return libc::openat(dirfd, path, flags, mode); });
}
VPCA_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    VPCA_MODE;
    return open_path(dirfd, path, flags, [&] { return libc::openat64(dirfd, path, flags, mode); });
}
// The fortified forms a program built with _FORTIFY_SOURCE calls.
VPCA_EXPORT int __open_2(const char *path, int flags)
{
    return open_path(AT_FDCWD, path, flags, [&] { return libc::open_2(path, flags); });
}
VPCA_EXPORT int __open64_2(const char *path, int flags)
{
    return open_path(AT_FDCWD, path, flags, [&] { return libc::open64_2(path, flags); });
}
VPCA_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    return open_path(dirfd, path, flags, [&] { return libc::openat_2(dirfd, path, flags); });
}
VPCA_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    return open_path(dirfd, path, flags, [&] { return libc::openat64_2(dirfd, path, flags); });
}

VPCA_EXPORT FILE *fopen(const char *path, const char *mode) { return open_stream(path, mode, libc::fopen.get()); }
VPCA_EXPORT FILE *fopen64(const char *path, const char *mode) { return open_stream(path, mode, libc::fopen64.get()); }
VPCA_EXPORT FILE *fdopen(int fd, const char *mode)
{
    if (mode && proven_adapter(fd))
        return adapter_stream(fd, mode);
    return libc::fdopen(fd, mode);
}

VPCA_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    VPCA_PROGRAM_CALL;
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Only i2c-dev's requests look a descriptor up by its name.
    if (const auto s = adapter(fd, (request >> 8 & 0xFF) == 0x07))
        return adapter_ioctl(fd, *s, request, arg);
    return libc::ioctl(fd, request, arg);
}

// i2c-dev ignores the position: the positioned forms are plain transfers.
#define VPCA_READ(real_call)                                                                                    \
    {                                                                                                           \
        VPCA_PROGRAM_CALL;                                                                                      \
        if (const auto s = proven_adapter(fd))                                                                         \
            return adapter_read(fd, *s, buf, count);                                                                \
        return real_call;                                                                                       \
    }
#define VPCA_WRITE(real_call)                                                                                   \
    {                                                                                                           \
        VPCA_PROGRAM_CALL;                                                                                      \
        if (const auto s = proven_adapter(fd))                                                                         \
            return adapter_write(fd, *s, buf, count);                                                               \
        return real_call;                                                                                       \
    }

VPCA_EXPORT ssize_t read(int fd, void *buf, size_t count) VPCA_READ(libc::read(fd, buf, count))
VPCA_EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t at) VPCA_READ(libc::pread(fd, buf, count, at))
VPCA_EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t at) VPCA_READ(libc::pread64(fd, buf, count, at))
VPCA_EXPORT ssize_t write(int fd, const void *buf, size_t count) VPCA_WRITE(libc::write(fd, buf, count))
VPCA_EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t at) VPCA_WRITE(libc::pwrite(fd, buf, count, at))
VPCA_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t at)
    VPCA_WRITE(libc::pwrite64(fd, buf, count, at))

// The fortified reads check the buffer's size first, as the C library's do.
VPCA_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t size)
{
    if (count > size || !proven_adapter(fd))
        return libc::read_chk(fd, buf, count, size);
    return read(fd, buf, count);
}
VPCA_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t at, size_t size)
{
    if (count > size || !proven_adapter(fd))
        return libc::pread_chk(fd, buf, count, at, size);
    return read(fd, buf, count);
}
VPCA_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t at, size_t size)
{
    if (count > size || !proven_adapter(fd))
        return libc::pread64_chk(fd, buf, count, at, size);
    return read(fd, buf, count);
}

#define VPCA_READV(flags, real_call)                                                                            \
    {                                                                                                           \
        VPCA_PROGRAM_CALL;                                                                                      \
        if (const auto s = proven_adapter(fd))                                                                  \
            return vectored(iov, iovcnt, flags, [&](void *b, size_t n) { return adapter_read(fd, *s, b, n); }); \
        return real_call;                                                                                       \
    }
#define VPCA_WRITEV(flags, real_call)                                                                           \
    {                                                                                                           \
        VPCA_PROGRAM_CALL;                                                                                      \
        if (const auto s = proven_adapter(fd))                                                                  \
            return vectored(iov, iovcnt, flags, [&](void *b, size_t n) { return adapter_write(fd, *s, b, n); }); \
        return real_call;                                                                                       \
    }

VPCA_EXPORT ssize_t readv(int fd, const iovec *iov, int iovcnt) VPCA_READV(0, libc::readv(fd, iov, iovcnt))
VPCA_EXPORT ssize_t writev(int fd, const iovec *iov, int iovcnt) VPCA_WRITEV(0, libc::writev(fd, iov, iovcnt))
VPCA_EXPORT ssize_t preadv(int fd, const iovec *iov, int iovcnt, off_t at)
    VPCA_READV(0, libc::preadv(fd, iov, iovcnt, at))
VPCA_EXPORT ssize_t pwritev(int fd, const iovec *iov, int iovcnt, off_t at)
    VPCA_WRITEV(0, libc::pwritev(fd, iov, iovcnt, at))
VPCA_EXPORT ssize_t preadv64(int fd, const iovec *iov, int iovcnt, off64_t at)
    VPCA_READV(0, libc::preadv64(fd, iov, iovcnt, at))
VPCA_EXPORT ssize_t pwritev64(int fd, const iovec *iov, int iovcnt, off64_t at)
    VPCA_WRITEV(0, libc::pwritev64(fd, iov, iovcnt, at))
VPCA_EXPORT ssize_t preadv2(int fd, const iovec *iov, int iovcnt, off_t at, int flags)
    VPCA_READV(flags, libc::preadv2(fd, iov, iovcnt, at, flags))
VPCA_EXPORT ssize_t pwritev2(int fd, const iovec *iov, int iovcnt, off_t at, int flags)
    VPCA_WRITEV(flags, libc::pwritev2(fd, iov, iovcnt, at, flags))
VPCA_EXPORT ssize_t preadv64v2(int fd, const iovec *iov, int iovcnt, off64_t at, int flags)
    VPCA_READV(flags, libc::preadv64v2(fd, iov, iovcnt, at, flags))
VPCA_EXPORT ssize_t pwritev64v2(int fd, const iovec *iov, int iovcnt, off64_t at, int flags)
    VPCA_WRITEV(flags, libc::pwritev64v2(fd, iov, iovcnt, at, flags))

VPCA_EXPORT int close(int fd)
{
    forget_kept(fd);
    return libc::close(fd);
}
VPCA_EXPORT int close_range(unsigned first, unsigned last, int flags)
{
    const int rc = libc::close_range(first, last, flags);
    if (rc == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        forget_range(first, last);
    return rc;
}
VPCA_EXPORT void closefrom(int first)
{
    libc::closefrom(first);
    if (first >= 0)
        forget_range(static_cast<unsigned>(first), UINT_MAX);
}

VPCA_EXPORT int dup(int fd)
{
    const int copy = libc::dup(fd);
    copied_kept(fd, copy);
    return copy;
}
namespace {
void standard_stream_follows(int fd);
}

VPCA_EXPORT int dup2(int fd, int target)
{
    const int copy = libc::dup2(fd, target);
    if (copy != -1) {
        copied_kept(fd, copy);
        standard_stream_follows(copy);
    }
    return copy;
}
VPCA_EXPORT int dup3(int fd, int target, int flags)
{
    const int copy = libc::dup3(fd, target, flags);
    if (copy != -1) {
        copied_kept(fd, copy);
        standard_stream_follows(copy);
    }
    return copy;
}

// An adapter's open file keeps the access mode the program opened it with
// (the memfd behind it is read-write).
int with_access_mode(int fd, int flags)
{
    const auto s = adapter(fd);
    if (!s)
        return flags;
    const int mode = s->readable && s->writable ? O_RDWR : s->writable ? O_WRONLY : O_RDONLY;
    return (flags & ~O_ACCMODE) | mode;
}

#define VPCA_FCNTL(real)                                                                                        \
    {                                                                                                           \
        va_list ap;                                                                                             \
        va_start(ap, cmd);                                                                                      \
        void *arg = va_arg(ap, void *);                                                                         \
        va_end(ap);                                                                                             \
        const int rc = real(fd, cmd, arg);                                                                      \
        if (rc != -1 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))                                             \
            copied_kept(fd, rc);                                                                                     \
        if (rc != -1 && cmd == F_GETFL)                                                                         \
            return with_access_mode(fd, rc);                                                                    \
        return rc;                                                                                              \
    }
VPCA_EXPORT int fcntl(int fd, int cmd, ...) VPCA_FCNTL(libc::fcntl)
VPCA_EXPORT int fcntl64(int fd, int cmd, ...) VPCA_FCNTL(libc::fcntl64)

// The calls libraries make through syscall() (libuv closes and stats so).
VPCA_EXPORT long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    switch (number) {
    case SYS_rt_sigaction:
        // The kernel's struct sigaction begins with the handler too.
        if (a[1])
            handler_set(*reinterpret_cast<void (*const *)(int)>(a[1]));
        break;
    case SYS_close: return close(static_cast<int>(a[0]));
#ifdef SYS_close_range
    case SYS_close_range:
        return close_range(static_cast<unsigned>(a[0]), static_cast<unsigned>(a[1]), static_cast<int>(a[2]));
#endif
#ifdef SYS_dup2
    case SYS_dup2: return dup2(static_cast<int>(a[0]), static_cast<int>(a[1]));
#endif
    case SYS_dup3: return dup3(static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]));
    case SYS_statx:
        return statx(static_cast<int>(a[0]), reinterpret_cast<const char *>(a[1]), static_cast<int>(a[2]),
                     static_cast<unsigned>(a[3]), reinterpret_cast<struct statx *>(a[4]));
    default: break;
    }
    return libc::syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {
// A standard stream on a descriptor of the bus (inherited, as a shell's
// `printf ... > /dev/i2c-1` makes it, or put there by dup2, freopen or a
// shell builtin's redirection): the C library writes it with its own inner
// write, which no preload reaches, so stdio goes through the adapter
// instead, as it goes through i2c-dev on a board; back on another file,
// the C library's own stream again.
FILE *own_streams[3], *adapter_streams[3];
// The C library's own three streams (glibc's _IO_2_1_std*_), looked up at
// load: a stream is given back to them even when another library in front
// of the C library had put its own there (the recorder ahead of the shim).
FILE *library_streams[3];

void standard_stream_follows(int fd)
{
    if (fd < 0 || fd > 2)
        return;
    FILE **const streams[] = {&stdin, &stdout, &stderr};
    FILE *&stream = *streams[fd];
    const auto s = adapter(fd);
    const char *mode = !s ? nullptr : fd == 0 ? (s->readable ? "r" : nullptr) : (s->writable ? "w" : nullptr);
    if (mode) {
        if (adapter_streams[fd] && stream == adapter_streams[fd])
            return;
        if (in_vfork_child())
            return;  // the streams are its parent's
        if (!adapter_streams[fd])
            adapter_streams[fd] = adapter_stream(fd, mode);
        if (!adapter_streams[fd])
            return;
        own_streams[fd] = library_streams[fd] ? library_streams[fd] : stream;
        stream = adapter_streams[fd];
    } else if (adapter_streams[fd] && stream == adapter_streams[fd] && !in_vfork_child()) {
        std::fflush(stream);
        stream = own_streams[fd];
    }
}

__attribute__((constructor(103))) void adopt_standard_streams()
{
    const char *const names[] = {"_IO_2_1_stdin_", "_IO_2_1_stdout_", "_IO_2_1_stderr_"};
    for (int fd = 0; fd < 3; ++fd)
        library_streams[fd] = static_cast<FILE *>(libc::lookup(names[fd]));
    for (int fd = 0; fd < 3; ++fd)
        standard_stream_follows(fd);
}
}  // namespace

// Every other way the C library hands the program a new number: it is not
// the bus, whatever it was before.
namespace {
int fresh(int fd)
{
    forget_kept(fd);
    return fd;
}
int fresh_pair(int rc, const int *fds)
{
    if (rc == 0) {
        forget_kept(fds[0]);
        forget_kept(fds[1]);
    }
    return rc;
}
FILE *fresh_stream(FILE *f)
{
    if (f)
        forget_kept(fileno(f));
    return f;
}
}  // namespace

VPCA_EXPORT int socket(int domain, int type, int protocol) { return fresh(libc::socket(domain, type, protocol)); }
VPCA_EXPORT int socketpair(int domain, int type, int protocol, int fds[2])
{
    return fresh_pair(libc::socketpair(domain, type, protocol, fds), fds);
}
VPCA_EXPORT int accept(int fd, sockaddr *addr, socklen_t *len) { return fresh(libc::accept(fd, addr, len)); }
VPCA_EXPORT int accept4(int fd, sockaddr *addr, socklen_t *len, int flags)
{
    return fresh(libc::accept4(fd, addr, len, flags));
}
// Descriptors passed over a socket (SCM_RIGHTS): a bus's is the adapter
// from the start, as the kernel passes the open file itself.
VPCA_EXPORT ssize_t recvmsg(int fd, msghdr *m, int flags)
{
    const ssize_t n = libc::recvmsg(fd, m, flags);
    if (n >= 0 && m && m->msg_control) {
        const int saved = errno;
        for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                received(passed);
            }
        }
        errno = saved;
    }
    return n;
}
VPCA_EXPORT int pipe(int fds[2]) { return fresh_pair(libc::pipe(fds), fds); }
VPCA_EXPORT int pipe2(int fds[2], int flags) { return fresh_pair(libc::pipe2(fds, flags), fds); }
VPCA_EXPORT int eventfd(unsigned count, int flags) { return fresh(libc::eventfd(count, flags)); }
VPCA_EXPORT int epoll_create(int size) { return fresh(libc::epoll_create(size)); }
VPCA_EXPORT int epoll_create1(int flags) { return fresh(libc::epoll_create1(flags)); }
VPCA_EXPORT int inotify_init() { return fresh(libc::inotify_init()); }
VPCA_EXPORT int inotify_init1(int flags) { return fresh(libc::inotify_init1(flags)); }
VPCA_EXPORT int timerfd_create(int clock, int flags) { return fresh(libc::timerfd_create(clock, flags)); }
VPCA_EXPORT int signalfd(int fd, const sigset_t *mask, int flags) { return fresh(libc::signalfd(fd, mask, flags)); }
VPCA_EXPORT int memfd_create(const char *name, unsigned flags) { return fresh(libc::memfd_create(name, flags)); }
VPCA_EXPORT int posix_openpt(int flags) { return fresh(libc::posix_openpt(flags)); }
VPCA_EXPORT int mkstemp(char *t) { return fresh(libc::mkstemp(t)); }
VPCA_EXPORT int mkstemp64(char *t) { return fresh(libc::mkstemp64(t)); }
VPCA_EXPORT int mkostemp(char *t, int flags) { return fresh(libc::mkostemp(t, flags)); }
VPCA_EXPORT int mkostemp64(char *t, int flags) { return fresh(libc::mkostemp64(t, flags)); }
VPCA_EXPORT int mkstemps(char *t, int suffix) { return fresh(libc::mkstemps(t, suffix)); }
VPCA_EXPORT int mkstemps64(char *t, int suffix) { return fresh(libc::mkstemps64(t, suffix)); }
VPCA_EXPORT int mkostemps(char *t, int suffix, int flags) { return fresh(libc::mkostemps(t, suffix, flags)); }
VPCA_EXPORT int mkostemps64(char *t, int suffix, int flags) { return fresh(libc::mkostemps64(t, suffix, flags)); }
namespace {
// freopen onto the node: the C library would open the path with its inner
// open (as root, making a regular file of /dev/i2c-N). The stream keeps
// its number, now the adapter's, as freopen keeps it; a standard stream
// then goes through the adapter.
template <typename Real>
FILE *reopen(const char *path, const char *mode, FILE *f, const Real &real)
{
    // A stream of the adapter's is a cookie's, which the C library's
    // freopen cannot reopen: a standard stream goes back to the C library's
    // own first; another is closed, and a new stream opened in its place.
    FILE **const standard[] = {&stdin, &stdout, &stderr};
    for (int k = 0; f && k < 3; ++k)
        if (adapter_streams[k] && f == adapter_streams[k] && *standard[k] == f) {
            std::fflush(f);
            *standard[k] = own_streams[k];
            f = own_streams[k];
        }
    if (f && path && mode && adapter(fileno(f)) && !stream_names_node(path) && f != stdin && f != stdout &&
        f != stderr) {
        std::fclose(f);
        return fopen(path, mode);
    }
    if (!path || !mode || !f || !stream_names_node(path))
        return fresh_stream(real(path, mode, f));
    std::fflush(f);
    const int target = fileno(f);
    const int fd = open(path, flags_of_mode(mode) & ~O_CLOEXEC);
    if (fd == -1 || target == -1) {
        const int saved = errno;
        if (fd != -1)
            close(fd);
        std::fclose(f);
        errno = saved ? saved : EBADF;
        return nullptr;
    }
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
    std::clearerr(f);
    return f;
}
}  // namespace

VPCA_EXPORT FILE *freopen(const char *path, const char *mode, FILE *f) { return reopen(path, mode, f, libc::freopen); }
VPCA_EXPORT FILE *freopen64(const char *path, const char *mode, FILE *f)
{
    return reopen(path, mode, f, libc::freopen64);
}
VPCA_EXPORT FILE *tmpfile() { return fresh_stream(libc::tmpfile()); }
VPCA_EXPORT FILE *tmpfile64() { return fresh_stream(libc::tmpfile64()); }
VPCA_EXPORT DIR *opendir(const char *path)
{
    DIR *d = libc::opendir(path);
    if (d)
        forget_kept(dirfd(d));
    return d;
}
