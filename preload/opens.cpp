// Opening the node, as the kernel opens an existing character device: by
// any path that names it (device_node.h), and by a reopen through /proc of
// a descriptor of the adapter, which makes a new open file as the kernel
// does.
#include <cerrno>

#include <fcntl.h>

#include "interpose/backend.h"
#include "interpose/libc.h"
#include "preload/controller.h"
#include "preload/descriptors.h"
#include "preload/device_node.h"

namespace vpca {

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

}  // namespace

bool serves_open(int dirfd, const char *path) { return names_device(dirfd, path); }

bool serves_missing(int dirfd, const char *path) { return device_present() && links_to_device(dirfd, path); }

bool stream_names_node(const char *path) { return names_device(AT_FDCWD, path); }

int open_node(int, const char *, int flags)
{
    if (!device_present())
        return fail(ENOENT);
    if (flags & O_DIRECTORY)
        return fail(ENOTDIR);
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return fail(EEXIST);
    if (!controller_opened())
        return fail(ENOENT);
    return open_adapter(flags);
}

int opened(int fd, const char *path, int flags)
{
    if (names_descriptor(path) && named_adapter(fd)) {
        libc::close(fd);
        return open_node(AT_FDCWD, path, flags);
    }
    return fd;
}

}  // namespace vpca
