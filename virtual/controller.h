// The one virtual chip of this process, as Linux's i2c-dev reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus.h"

namespace vpca {

// Whether the controller has loaded and read its settings.
bool controller_ready();
// The N of the /dev/i2c-N it serves (VPCA9685_BUS).
unsigned controller_bus_number();
// A program opens /dev/i2c-N: its trace begins. False when the bus is set
// to be missing.
bool controller_opened();
// One I2C transfer on the chip's bus, traced, counted, paced and ended at
// the stop point: 0, or -errno.
int controller_transfer(Message *messages, std::size_t count);

}  // namespace vpca
