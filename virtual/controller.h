// The one virtual chip of this process, for the interfaces that reach it:
// the five wiringPi functions and Linux's i2c-dev.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus.h"

namespace vpca {

// Whether the controller has loaded and read its settings.
bool controller_ready();
// The N of the /dev/i2c-N it serves (VPCA9685_BUS).
unsigned controller_bus_number();
// One I2C transfer on the chip's bus, counted, paced and ended at the stop
// point like the program's register transfers: 0, or -errno.
int controller_transfer(Message *messages, std::size_t count);
// Whether fd is a descriptor of the virtual /dev/i2c-N, and the address
// selected on it.
bool adapter_address(int fd, std::uint8_t &address);

}  // namespace vpca
