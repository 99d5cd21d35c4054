// The stat, access and lseek calls: the node's status for any path that
// names it and for the adapter's descriptors, as devtmpfs gives a
// character device's (device_node.h), and no llseek, as i2c-dev has none.
// Every other file passes through.
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "interpose/backend.h"
#include "interpose/libc.h"
#include "interpose/user_memory.h"
#include "preload/device_node.h"

namespace vpca {

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

// What `real` failed at, by its result.
template <typename T>
bool failed(T rc)
{
    if constexpr (std::is_pointer_v<T>)
        return rc == nullptr;
    else
        return rc == -1;
}

// A call on a path: `node()` when the path names the node, or when `real()`
// finds nothing there and (following links) a symlink leads to the node;
// else what `real()` gave. A program's own files cost nothing more.
template <typename Real, typename Node>
auto on_path(int dirfd, const char *path, bool follow, Real real, Node node)
{
    if (device_present() && names_device(dirfd, path))
        return node();
    const auto rc = real();
    if (failed(rc) && errno == ENOENT && follow && device_present() && links_to_device(dirfd, path))
        return node();
    return rc;
}

// The stat calls: the node's status for its path or a descriptor of it.
template <typename Stat>
int node_status(Stat *st)
{
    Stat s;
    device_status(s);
    return copy_out(st, &s, sizeof s) ? 0 : fail(EFAULT);
}

template <typename Stat, typename Real>
int stat_path(int dirfd, const char *path, Stat *st, bool follow, Real real)
{
    return on_path(dirfd, path, follow, real, [&] { return node_status(st); });
}

template <typename Stat, typename Real>
int stat_fd(int fd, Stat *st, Real real)
{
    return proven_adapter(fd) ? node_status(st) : real();
}

void to_statx(const struct stat &s, struct statx &x)
{
    std::memset(&x, 0, sizeof x);
    x.stx_mask = STATX_BASIC_STATS;
    x.stx_blksize = static_cast<std::uint32_t>(s.st_blksize);
    x.stx_nlink = static_cast<std::uint32_t>(s.st_nlink);
    x.stx_uid = s.st_uid;
    x.stx_gid = s.st_gid;
    x.stx_mode = static_cast<std::uint16_t>(s.st_mode);
    x.stx_ino = s.st_ino;
    x.stx_atime.tv_sec = x.stx_mtime.tv_sec = x.stx_ctime.tv_sec = s.st_mtim.tv_sec;
    x.stx_rdev_major = major(s.st_rdev);
    x.stx_rdev_minor = minor(s.st_rdev);
    x.stx_dev_major = major(s.st_dev);
    x.stx_dev_minor = minor(s.st_dev);
}

// statx(2): the node's, for its path or (AT_EMPTY_PATH) a descriptor of it.
template <typename Real>
int statx_any(int dirfd, const char *path, int flags, struct statx *out, Real real)
{
    const auto node = [&] {
        struct stat s;
        device_status(s);
        struct statx x;
        to_statx(s, x);
        return copy_out(out, &x, sizeof x) ? 0 : fail(EFAULT);
    };
    if (path && path[0] == '\0' && (flags & AT_EMPTY_PATH))
        return proven_adapter(dirfd) ? node() : real();
    return on_path(dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW), real, node);
}

// access(2): the node exists, and the virtual adapter opens for anyone;
// nothing executes it.
template <typename Real>
int access_path(int dirfd, const char *path, int how, int flags, Real real)
{
    return on_path(dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW), real, [&] { return (how & X_OK) ? fail(EACCES) : 0; });
}

}  // namespace
}  // namespace vpca

using namespace vpca;

// i2c-dev has no llseek.
VPCA_EXPORT off_t lseek(int fd, off_t offset, int whence)
{
    if (proven_adapter(fd))
        return fail(ESPIPE);
    return libc::lseek(fd, offset, whence);
}
VPCA_EXPORT off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (proven_adapter(fd))
        return fail(ESPIPE);
    return libc::lseek64(fd, offset, whence);
}

VPCA_EXPORT int stat(const char *path, struct stat *st)
{
    return stat_path(AT_FDCWD, path, st, true, [&] { return libc::stat(path, st); });
}
VPCA_EXPORT int stat64(const char *path, struct stat64 *st)
{
    return stat_path(AT_FDCWD, path, st, true, [&] { return libc::stat64(path, st); });
}
VPCA_EXPORT int lstat(const char *path, struct stat *st)
{
    return stat_path(AT_FDCWD, path, st, false, [&] { return libc::lstat(path, st); });
}
VPCA_EXPORT int lstat64(const char *path, struct stat64 *st)
{
    return stat_path(AT_FDCWD, path, st, false, [&] { return libc::lstat64(path, st); });
}
VPCA_EXPORT int fstat(int fd, struct stat *st)
{
    return stat_fd(fd, st, [&] { return libc::fstat(fd, st); });
}
VPCA_EXPORT int fstat64(int fd, struct stat64 *st)
{
    return stat_fd(fd, st, [&] { return libc::fstat64(fd, st); });
}
VPCA_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    if (path && path[0] == '\0' && (flags & AT_EMPTY_PATH))
        return stat_fd(dirfd, st, [&] { return libc::fstatat(dirfd, path, st, flags); });
    return stat_path(dirfd, path, st, !(flags & AT_SYMLINK_NOFOLLOW),
                     [&] { return libc::fstatat(dirfd, path, st, flags); });
}
VPCA_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    if (path && path[0] == '\0' && (flags & AT_EMPTY_PATH))
        return stat_fd(dirfd, st, [&] { return libc::fstatat64(dirfd, path, st, flags); });
    return stat_path(dirfd, path, st, !(flags & AT_SYMLINK_NOFOLLOW),
                     [&] { return libc::fstatat64(dirfd, path, st, flags); });
}
// What programs built before the C library had stat as a function call.
VPCA_EXPORT int __xstat(int, const char *path, struct stat *st) { return stat(path, st); }
VPCA_EXPORT int __xstat64(int, const char *path, struct stat64 *st) { return stat64(path, st); }
VPCA_EXPORT int __lxstat(int, const char *path, struct stat *st) { return lstat(path, st); }
VPCA_EXPORT int __lxstat64(int, const char *path, struct stat64 *st) { return lstat64(path, st); }
VPCA_EXPORT int __fxstat(int, int fd, struct stat *st) { return fstat(fd, st); }
VPCA_EXPORT int __fxstat64(int, int fd, struct stat64 *st) { return fstat64(fd, st); }
VPCA_EXPORT int __fxstatat(int, int dirfd, const char *path, struct stat *st, int flags)
{
    return fstatat(dirfd, path, st, flags);
}
VPCA_EXPORT int __fxstatat64(int, int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat64(dirfd, path, st, flags);
}
VPCA_EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st)
{
    return statx_any(dirfd, path, flags, st, [&] { return libc::statx(dirfd, path, flags, mask, st); });
}

VPCA_EXPORT int access(const char *path, int how)
{
    return access_path(AT_FDCWD, path, how, 0, [&] { return libc::access(path, how); });
}
VPCA_EXPORT int euidaccess(const char *path, int how)
{
    return access_path(AT_FDCWD, path, how, 0, [&] { return libc::euidaccess(path, how); });
}
VPCA_EXPORT int eaccess(const char *path, int how)
{
    return access_path(AT_FDCWD, path, how, 0, [&] { return libc::eaccess(path, how); });
}
VPCA_EXPORT int faccessat(int dirfd, const char *path, int how, int flags)
{
    return access_path(dirfd, path, how, flags, [&] { return libc::faccessat(dirfd, path, how, flags); });
}

