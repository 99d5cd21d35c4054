// The virtual adapter behind /dev/i2c-N, answering as the kernel's i2c-dev
// does over a Raspberry Pi's adapter (i2c-bcm2835): its ioctls, and read
// and write as plain transfers. Each returns what the system call would:
// -1 with errno on failure.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "preload/descriptors.h"

namespace vpca {

// An ioctl on a descriptor of the adapter.
int adapter_ioctl(int fd, const OpenState &s, unsigned long request, void *arg);

// read(2) and write(2): one transfer of up to kernel::MAX_TRANSFER bytes.
ssize_t adapter_read(const OpenState &s, void *buf, std::size_t count);
ssize_t adapter_write(const OpenState &s, const void *buf, std::size_t count);

}  // namespace vpca
