// The recorder's own state, shared by its files: the command's bus (the
// supervisor's shared memory, where it hands over what it saw), and how it
// keeps what the kernel keeps for an open file of a real bus.
#pragma once

#include <cstdint>

#include "interpose/backend.h"
#include "virtual_bus/segment.h"

namespace recorder {

using vpca::OpenState;

// The command's bus; null when the process was not started by the
// supervisor, and nothing is recorded.
extern vbus::Segment *segment;

// What an open file of the bus keeps: the access mode, the address and
// flags i2c-dev keeps, and whether the adapter reads a block's length
// (I2C_FUNC_SMBUS_READ_BLOCK_DATA).
struct Kept {
    OpenState open;
    bool receives_length = false;
};

// What descriptor `fd` keeps, when it is the bus's.
bool kept(int fd, Kept &k);
// Stores it, here and in the notes for a process that inherits `fd`.
void keep(int fd, const Kept &k);

}  // namespace recorder
