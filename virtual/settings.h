// The virtual controller's settings, from VPCA9685_* environment variables:
// read by the controller when it loads, never by the program it serves.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bus.h"

namespace vpca {

struct Settings {
    std::string trace;
    std::uint64_t stop_after = 0;
    int stop_signal = 0;  // how to stop: 0 exits with status 0, else this signal
    unsigned scl_hz = 100000;
    bool paced = true;
    bool view = false;
    bool summary_to_stderr = true;
    std::string summary;
    bool fail_setup = false;
    bool fail_open = false;
    std::uint64_t mark_first = 0;
    std::uint64_t mark_every = 0;
    Pca9685::Config device;
    Faults faults;
    std::uint8_t address = Bus::DEFAULT_ADDRESS;
    unsigned bus_number = 1;  // the /dev/i2c-N the chip sits behind
    std::string state;        // a file the chip lives in, shared by processes
};

// A setting that does not parse, does not fit or is out of range: named,
// with its value and what is accepted.
struct SettingError : std::runtime_error {
    explicit SettingError(const std::string &what);
};

// Decimal digits, or 0x and hex digits: no sign, no spaces, no octal.
bool parse_whole(const char *text, std::uint64_t &value);

// Every setting taken exactly, or SettingError.
Settings read_settings();

}  // namespace vpca
