// The descriptors of the virtual adapter. Each open of it is a sealed memfd
// named "vpca9685-i2c-N" whose file position holds what the kernel keeps
// for an open file of /dev/i2c-N (its i2c_client: the slave address, the
// 10-bit and PEC flags; and the access mode): a dup, fork or exec shares it
// as they share an open file, and a new open starts afresh. Which numbers
// are the adapter is a hint only: before a descriptor is used as the bus,
// its position proves it still is one, however the program closed the old
// one and whatever the kernel handed out since under that number. Nothing
// here takes a lock: a signal handler may be in any of it.
#pragma once

#include <cstdint>
#include <optional>

namespace vpca {

struct OpenState {
    std::uint16_t address = 0;
    bool ten_bit = false;
    bool pec = false;
    bool readable = true;
    bool writable = true;
};

// A new open file of the adapter (flags as open's), or -1 with errno.
int open_adapter(int flags);

// What `fd`'s open file keeps, when `fd` is the adapter. `look`: also a
// descriptor this process did not see made (a raw dup), by its name.
// errno is left as it was.
std::optional<OpenState> adapter(int fd, bool look = false);

// Stores what `fd`'s open file keeps.
void keep(int fd, const OpenState &s);

// `fd` was closed, or reused for another file.
void forget(int fd);

// A descriptor `to` was made from `from` (dup, F_DUPFD): it is the adapter
// when `from` is.
void copied(int from, int to);

// The highest number ever made the adapter's in this process.
unsigned highest_descriptor();

// Whether `fd` (open in this process) is an open file of the adapter, by
// its name.
bool named_adapter(int fd);

}  // namespace vpca
