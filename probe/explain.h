// What pca9685-probe says, in words: why nothing answered, and what the
// chip's registers mean. Pure functions of what was read, so that every
// case can be tried without a bus.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace probe {

// Why the bus device could not be opened or the address not selected, from
// errno, with what to check.
std::string open_failure(int error, const std::string &device, unsigned address, unsigned bus);

// Why the first read found nobody, with what to check.
std::string no_answer(int error, const std::string &device, unsigned address, unsigned bus);

// The registers a probe reads, in the chip's own order.
struct Registers {
    std::uint8_t mode1 = 0, mode2 = 0;
    std::array<std::uint8_t, 3> subadr{};
    std::uint8_t allcalladr = 0;
    std::array<std::uint8_t, 64> led{};  // LED0_ON_L ... LED15_OFF_H
    std::uint8_t prescale = 0;
};

// The chip's state in words, one line each.
std::string describe(const Registers &r);

}  // namespace probe
