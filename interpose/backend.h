// What stands behind the interposed calls: the one thing that differs
// between the virtual chip's shim (preload/: the node served from the
// command's bus) and the recorder (recorder/: the real node, its calls
// passed to the kernel and written down). The calls themselves
// (descriptor_calls.cpp, handlers.cpp) are one code for both: which
// descriptors are the adapter through every open, dup, close, fcntl,
// SCM_RIGHTS and stdio path; a library links one backend, which defines
// every function here.
#pragma once

#include <cstddef>
#include <optional>

#include <sys/types.h>

#include "kernel/i2c_dev.h"

// What a library puts in place of the C library's own, or adds.
#define VPCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace vpca {

// What the kernel keeps for an open file of the adapter.
using OpenState = kernel::OpenFile;

// --- Which descriptors are the adapter. None of these takes a lock: a
// signal handler may be in any of them.

// What `fd`'s open file keeps, when `fd` is the adapter. `look`: also a
// descriptor this process did not see made (a raw dup). errno is kept.
std::optional<OpenState> adapter(int fd, bool look = false);
// The same, proven still to be the adapter's (a close behind the library's
// back, by a raw system call, cannot send a file's bytes to the bus).
std::optional<OpenState> proven_adapter(int fd);
// `fd` was closed, or is reused for another file.
void forget(int fd);
// `to` was made from `from` (dup, F_DUPFD): the adapter when `from` is.
void copied(int from, int to);
// A number the kernel handed the process from elsewhere (SCM_RIGHTS).
void received(int fd);
// The highest number ever made the adapter's in this process.
unsigned highest_descriptor();

// --- Opening the node.

// Whether an open of `path` (relative to `dirfd`) is the backend's to
// serve without the C library's open; then open_node serves it.
bool serves_open(int dirfd, const char *path);
// After the C library's open found nothing (ENOENT): whether `path` is a
// link to the node all the same.
bool serves_missing(int dirfd, const char *path);
// Whether stdio's fopen or freopen of `path` opens the node.
bool stream_names_node(const char *path);
// An open of the node: a descriptor, or -1 with errno.
int open_node(int dirfd, const char *path, int flags);
// The C library's open of `path` gave `fd`: the descriptor the program
// gets (the node's own when `fd` turns out to be an open of it).
int opened(int fd, const char *path, int flags);

// --- The adapter's calls, each returning what the system call would (-1
// with errno on failure).

int adapter_ioctl(int fd, const OpenState &s, unsigned long request, void *arg);
ssize_t adapter_read(int fd, const OpenState &s, void *buf, std::size_t count);
ssize_t adapter_write(int fd, const OpenState &s, const void *buf, std::size_t count);

}  // namespace vpca
