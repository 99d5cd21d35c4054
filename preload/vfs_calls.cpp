// What the VFS answers for the node and its descriptors, beyond i2c-dev's
// own operations (open, read, write, ioctl, release; no llseek). i2c-dev's
// file_operations have no mmap, fsync, fallocate, splice_read or
// splice_write, and its inode is a character device, so:
//   mmap                          ENODEV (mm/mmap.c: no f_op->mmap)
//   ftruncate                     EINVAL (do_sys_ftruncate: not a regular file)
//   fsync, fdatasync              EINVAL (vfs_fsync_range: no f_op->fsync)
//   fallocate, posix_fallocate    ENODEV (vfs_fallocate: neither regular nor a block device)
//   sendfile, splice              EINVAL (do_splice_direct, do_splice: no splice_read or _write)
//   copy_file_range               EINVAL (generic_copy_file_checks: not regular files)
//   getxattr and its forms        ENODATA (devtmpfs keeps none on a node it made)
// and its name is the node's: /proc/self/fd/N (and /dev/fd/N) link to
// /dev/i2c-N, and realpath of any name of the node is /dev/i2c-N. Every
// other file passes through.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "preload/controller.h"
#include "preload/descriptors.h"
#include "preload/device_node.h"
#include "interpose/libc.h"

using namespace vpca;

namespace {

bool is_adapter(int fd) { return adapter(fd).has_value(); }

template <typename T>
T refuse(int error, T result)
{
    errno = error;
    return result;
}

std::string node_name() { return "/dev/i2c-" + std::to_string(controller_bus_number()); }

// The descriptor a /proc or /dev/fd name stands for (/proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N of this process, /dev/fd/N), or -1.
int descriptor_named(const char *path)
{
    if (!path)
        return -1;
    const std::string p = path;
    std::string rest;
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string &prefix : {std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"), self,
                                      std::string("/dev/fd/")})
        if (p.rfind(prefix, 0) == 0)
            rest = p.substr(prefix.size());
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(rest.c_str());
}

// The node's name as readlink puts it: not terminated, cut to the buffer.
ssize_t node_link(char *buf, std::size_t size)
{
    const std::string name = node_name();
    const std::size_t n = name.size() < size ? name.size() : size;
    std::memcpy(buf, name.data(), n);
    return static_cast<ssize_t>(n);
}

bool names_the_node(const char *path)
{
    const int saved = errno;
    const bool yes = path && device_present() &&
                     (names_device(AT_FDCWD, path) || links_to_device(AT_FDCWD, path) ||
                      is_adapter(descriptor_named(path)));
    errno = saved;
    return yes;
}

char *node_path(char *resolved)
{
    const std::string name = node_name();
    if (!resolved)
        return strdup(name.c_str());
    std::memcpy(resolved, name.c_str(), name.size() + 1);
    return resolved;
}

}  // namespace

// ThreadSanitizer's runtime maps its own memory through mmap as it starts,
// before instrumented code may run: in a ThreadSanitizer build (which
// serves the tests of threads and handlers) mmap is the C library's alone.
#ifndef __SANITIZE_THREAD__
VPCA_EXPORT void *mmap(void *at, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (!(flags & MAP_ANONYMOUS) && is_adapter(fd))
        return refuse(ENODEV, MAP_FAILED);
    return libc::mmap(at, length, prot, flags, fd, offset);
}
VPCA_EXPORT void *mmap64(void *at, size_t length, int prot, int flags, int fd, off64_t offset)
{
    if (!(flags & MAP_ANONYMOUS) && is_adapter(fd))
        return refuse(ENODEV, MAP_FAILED);
    return libc::mmap64(at, length, prot, flags, fd, offset);
}
#endif

VPCA_EXPORT int ftruncate(int fd, off_t length)
{
    return is_adapter(fd) ? refuse(EINVAL, -1) : libc::ftruncate(fd, length);
}
VPCA_EXPORT int ftruncate64(int fd, off64_t length)
{
    return is_adapter(fd) ? refuse(EINVAL, -1) : libc::ftruncate64(fd, length);
}
VPCA_EXPORT int fsync(int fd) { return is_adapter(fd) ? refuse(EINVAL, -1) : libc::fsync(fd); }
VPCA_EXPORT int fdatasync(int fd) { return is_adapter(fd) ? refuse(EINVAL, -1) : libc::fdatasync(fd); }

// vfs_fallocate checks the range and the open mode before the file's type.
template <typename Off>
int fallocate_answer(const OpenState &s, Off offset, Off length)
{
    if (offset < 0 || length <= 0)
        return EINVAL;
    return s.writable ? ENODEV : EBADF;
}
VPCA_EXPORT int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (const auto s = adapter(fd))
        return refuse(fallocate_answer(*s, offset, length), -1);
    return libc::fallocate(fd, mode, offset, length);
}
VPCA_EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    if (const auto s = adapter(fd))
        return refuse(fallocate_answer(*s, offset, length), -1);
    return libc::fallocate64(fd, mode, offset, length);
}
// posix_fallocate returns the error rather than setting errno.
VPCA_EXPORT int posix_fallocate(int fd, off_t offset, off_t length)
{
    const auto s = adapter(fd);
    return s ? fallocate_answer(*s, offset, length) : libc::posix_fallocate(fd, offset, length);
}
VPCA_EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
    const auto s = adapter(fd);
    return s ? fallocate_answer(*s, offset, length) : libc::posix_fallocate64(fd, offset, length);
}

VPCA_EXPORT ssize_t sendfile(int out, int in, off_t *offset, size_t count)
{
    return is_adapter(in) || is_adapter(out) ? refuse(EINVAL, ssize_t{-1}) : libc::sendfile(out, in, offset, count);
}
VPCA_EXPORT ssize_t sendfile64(int out, int in, off64_t *offset, size_t count)
{
    return is_adapter(in) || is_adapter(out) ? refuse(EINVAL, ssize_t{-1})
                                             : libc::sendfile64(out, in, offset, count);
}
VPCA_EXPORT ssize_t splice(int in, loff_t *in_at, int out, loff_t *out_at, size_t count, unsigned flags)
{
    return is_adapter(in) || is_adapter(out) ? refuse(EINVAL, ssize_t{-1})
                                             : libc::splice(in, in_at, out, out_at, count, flags);
}
VPCA_EXPORT ssize_t copy_file_range(int in, loff_t *in_at, int out, loff_t *out_at, size_t count, unsigned flags)
{
    return is_adapter(in) || is_adapter(out) ? refuse(EINVAL, ssize_t{-1})
                                             : libc::copy_file_range(in, in_at, out, out_at, count, flags);
}

VPCA_EXPORT ssize_t readlink(const char *path, char *buf, size_t size)
{
    return is_adapter(descriptor_named(path)) ? node_link(buf, size) : libc::readlink(path, buf, size);
}
VPCA_EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    if (is_adapter(descriptor_named(path)))  // an absolute name: dirfd plays no part
        return node_link(buf, size);
    return libc::readlinkat(dirfd, path, buf, size);
}
VPCA_EXPORT ssize_t __readlink_chk(const char *path, char *buf, size_t size, size_t buf_size)
{
    if (size > buf_size)
        std::abort();  // as the fortified call does, a buffer overflow
    return readlink(path, buf, size);
}
VPCA_EXPORT ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t size, size_t buf_size)
{
    if (size > buf_size)
        std::abort();
    return readlinkat(dirfd, path, buf, size);
}

VPCA_EXPORT char *realpath(const char *path, char *resolved)
{
    return names_the_node(path) ? node_path(resolved) : libc::realpath(path, resolved);
}
VPCA_EXPORT char *__realpath_chk(const char *path, char *resolved, size_t resolved_size)
{
    if (resolved && resolved_size < PATH_MAX)
        std::abort();
    return realpath(path, resolved);
}
VPCA_EXPORT char *canonicalize_file_name(const char *path)
{
    return names_the_node(path) ? node_path(nullptr) : libc::canonicalize_file_name(path);
}

VPCA_EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    return names_the_node(path) ? refuse(ENODATA, ssize_t{-1}) : libc::getxattr(path, name, value, size);
}
VPCA_EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    const int saved = errno;
    const bool node = device_present() && names_device(AT_FDCWD, path);
    errno = saved;
    return node ? refuse(ENODATA, ssize_t{-1}) : libc::lgetxattr(path, name, value, size);
}
VPCA_EXPORT ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
    return is_adapter(fd) ? refuse(ENODATA, ssize_t{-1}) : libc::fgetxattr(fd, name, value, size);
}
