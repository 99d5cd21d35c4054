// The descriptors of the virtual adapter. Each open of it is a memfd named
// "vpca9685-i2c-N" whose first page holds what the kernel keeps for an open
// file of /dev/i2c-N (its i2c_client: the slave address, the 10-bit and PEC
// flags; and the access mode), mapped shared: a dup, fork or exec shares it
// as they share an open file, a new open starts afresh, and a transfer
// needs no system call to find it.
//
// A number stops being the adapter when the program closes it, and every
// call through which the C library hands a number to the program (the
// opens, sockets, pipes, the descriptors of stdio and directories…) clears
// that number first; a number the kernel hands out again is never the bus.
// The calls that may reach an ordinary file (read, write and their forms,
// the stat calls, lseek) prove it besides, by the file position every open
// of the adapter keeps and no file of the program's has: a close behind the
// library's back (a raw system call) cannot send a file's bytes to the chip.
// Nothing here takes a lock: a signal handler may be in any of it.
#pragma once

#include <cstdint>
#include <optional>

#include "interpose/backend.h"

namespace vpca {

// A new open file of the adapter (flags as open's), or -1 with errno.
int open_adapter(int flags);

// Stores what `fd`'s open file keeps.
void keep(int fd, const OpenState &s);

// Whether `fd` (open in this process) is an open file of the adapter, by
// its name.
bool named_adapter(int fd);

}  // namespace vpca
