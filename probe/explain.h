// What pca9685-probe says, in words: why nothing answered, and what the
// chip's registers mean. Pure functions of what was read, so that every
// case can be tried without a bus.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// What the probe knows of the machine: whether it is a Raspberry Pi (the
// device tree's model says so), and the kernel driver that holds the
// address, when one does and sysfs names it.
struct Machine {
    bool raspberry_pi = true;
    std::string driver{};
    // Where the project's programs are, as the user named the probe: its
    // directory with a slash ("out/bin/"), or empty when PATH found it.
    std::string tools{};
};

// Why the bus device could not be opened or the address not selected, from
// errno, with what to check.
std::string open_failure(int error, const std::string &device, unsigned address, unsigned bus,
                         const Machine &machine = {});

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

// An address of 0x40-0x7f that answered a scan as i2cdetect makes it, and
// what its registers read (all but the channels).
struct Answer {
    unsigned address = 0;
    bool busy = false;  // held by a kernel driver: i2cdetect's UU
    bool read = false;  // its registers read back
    Registers r{};
};

// A PCA9685's registers as it powers up and as drivers leave them: MODE2's
// reserved bits 7:5 clear, SUBADR1-3 and ALLCALLADR at their power-on
// values, PRE_SCALE at least 3 (7.3).
bool looks_like_pca9685(const Registers &r);

// A PCA9685's registers but for a PRE_SCALE below the 3 every chip holds:
// two chips or more jumpered alike, read as the wired AND of their bytes.
bool looks_like_a_clash(const Registers &r);

// Every address that answered, a line each ("  0x41: a PCA9685, A0
// bridged"): each PCA9685 with its jumpers, an address that is another
// chip's all-call or sub-address, a clash, another chip.
std::string listing(const std::vector<Answer> &answers);

// Whether the answers show more than the one chip at `wanted` (with its
// own all-call and sub-addresses): several boards, or a clash.
bool several_boards(const std::vector<Answer> &answers, unsigned wanted);

// When nothing answered at `wanted`: what did, a line each, where the
// PCA9685 is and which of A0-A5 to bridge or open to move it there (lines
// joined by newlines, none at the end).
std::string search(const std::vector<Answer> &answers, unsigned wanted, const std::string &device, unsigned bus);

}  // namespace probe
