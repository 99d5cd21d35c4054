// /dev/i2c-N as a program on a board finds it: opened by any path that
// names it, and reported by the stat and access calls as the character
// device i2c-dev makes (major 89, minor N; 0660 root:i2c where the machine
// has an i2c group, as Debian's i2c-tools and Raspberry Pi OS set it up,
// otherwise devtmpfs's 0600 root:root). While the bus is set to be missing,
// there is no node, as on a board without I2C enabled.
#pragma once

#include <sys/stat.h>

namespace vpca {

// Whether `path`, relative to `dirfd` as openat takes it, names the node:
// by its own name in the directory /dev, however that is reached ("." and
// "..", repeated slashes, a symlink on the way, a descriptor of /dev).
bool names_device(int dirfd, const char *path);

// Whether `path` is a symlink (or a chain of them) that ends at the node.
// Only after a real call found nothing: a program's own files cost nothing.
bool links_to_device(int dirfd, const char *path);

// Whether `path` names a descriptor of this process (/proc/self/fd/N,
// /dev/fd/N and the like): reopening one of the adapter is a new open.
bool names_descriptor(const char *path);

// Whether the node exists (the bus is not set to be missing).
bool device_present();

// The node's status, in either layout.
void device_status(struct stat &st);
void device_status(struct stat64 &st);

// Reads the machine's convention and /dev's identity; from the constructor.
void learn_device_node();

}  // namespace vpca
