// Driver for the PCA9685 16-channel, 12-bit PWM controller: the bus handle
// and the operations on the controller's registers.
#pragma once

#include <cstdint>

// Handle of the controller's I2C device, as wiringPiI2CSetup returned it;
// -1 while the bus is not open.
extern int i2c_Fd;

// One single-register write transaction; false when it was not acknowledged.
bool pca_write(std::uint8_t reg, std::uint8_t value);

// One single-register read transaction; a failed read gives 0xFF.
std::uint8_t pca_read(std::uint8_t reg);

// Program the output frequency shared by all sixteen channels; false when
// a transaction failed (the sequence stops there) or the frequency is none.
bool pca_setfreq(float freq);

// Set the counts at which a channel's output switches on and off.
void pca_setpwm(std::uint8_t channel, std::uint32_t on, std::uint32_t off);
