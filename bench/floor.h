// The floor a channel update is measured against: the four register
// addresses and values computed by hand, and the same four calls into the
// bus library on the handle where the program keeps it.
#pragma once

#include <cstdint>

#include "src/pca9685.h"
#include "pca9685/wiringpi.h"

inline void floor_channel_update(unsigned channel, std::uint32_t off)
{
    const int base = 0x06 + 4 * static_cast<int>(channel);
    wiringPiI2CWriteReg8(i2c_Fd, base, 0);
    wiringPiI2CWriteReg8(i2c_Fd, base + 1, 0);
    wiringPiI2CWriteReg8(i2c_Fd, base + 2, off & 0xFF);
    wiringPiI2CWriteReg8(i2c_Fd, base + 3, (off >> 8) & 0xFF);
}
