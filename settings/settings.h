// The virtual chip's settings, from pca9685-virtual's options and VPCA9685_*
// environment variables: read by the supervisor before it starts the
// command, never by the program it serves. The table (setting_table) is the
// one list of them: the reader fills each setting's field from its row, with
// the row's range and default, and the supervisor's options, its --help and
// the manual page are made from it (words.cpp, settings_doc.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "model/bus.h"
#include "model/chips.h"

namespace vpca {

enum class SettingType {
    File,       // a path
    Output,     // a path, "-" for standard error, or empty for nowhere
    Whole,      // a whole number from min to max, decimal or 0x hex
    Flag,       // 0 or 1
    Frequency,  // Hz, from min (0 or 1: above 0) to max
    Signal,     // 0 (exit), or a signal that ends a process
    Chips,      // chips, each "ADDR[,osc=HZ][,extclk=HZ][,clash]", separated by spaces; an option given again adds one
};

// What the controller runs with. Each field but summary_to_stderr is a
// setting's, named by its row of the table below.
struct Settings {
    std::string trace;
    std::uint64_t stop_after = 0;
    int stop_signal = 0;  // how to stop: 0 exits with status 0, else this signal
    unsigned scl_hz = 0;
    bool paced = true;
    bool view = false;
    bool summary_to_stderr = true;
    std::string summary;
    bool fail_setup = false;
    bool fail_open = false;
    std::uint64_t mark_first = 0;
    std::uint64_t mark_every = 0;
    double oscillator_hz = 25e6;  // the chip's
    double extclk_hz = 0;         // the clock on its EXTCLK pin; 0: none
    bool no_device = false;       // nothing answers at any address
    std::uint64_t fail_every = 0;
    bool fail_reads = false;
    std::uint8_t address = 0;
    std::vector<model::ChipSpec> chips;  // the bus's chips; empty: the one at `address`
    bool busy = false;        // a kernel driver holds the chips' addresses
    unsigned bus_number = 0;  // the /dev/i2c-N the chip sits behind
    std::string state;        // a file the chip lives in, shared by processes
    std::string record;       // the recorder's trace of a real bus

    // The chips and the bus's faults, as the model takes them.
    // Every chip on the bus, by address: those --chip gave, or the one at
    // --address.
    std::vector<model::ChipSpec> bus_chips() const
    {
        if (!chips.empty())
            return chips;
        return {model::ChipSpec{.address = address, .oscillator_hz = oscillator_hz, .extclk_hz = extclk_hz}};
    }
    model::Faults faults() const
    {
        return {.no_device = no_device, .fail_every = fail_every, .fail_reads = fail_reads};
    }
};

// The field a setting fills, of one of the types the settings have.
using SettingField = std::variant<std::string Settings::*, std::uint64_t Settings::*, unsigned Settings::*,
                                  int Settings::*, std::uint8_t Settings::*, bool Settings::*, double Settings::*,
                                  std::vector<model::ChipSpec> Settings::*>;

struct SettingInfo {
    const char *name;     // VPCA9685_...
    SettingField field;   // what it fills
    const char *option;   // the wrapper's option
    // What the option takes ("FILE", "HZ"); null for an option that sets
    // `sets`, and, for a flag, `negation` the other value.
    const char *arg = nullptr;
    const char *sets = nullptr;
    const char *negation = nullptr;
    SettingType type;
    std::uint64_t min = 0, max = 0;
    bool hex = false;              // the range shown in hex
    const char *fallback;          // the value when unset, as it would be written
    const char *shown = nullptr;   // how the default reads, when not as `fallback`
    const char *meaning;           // the variable's, one line, lower case
    // The option's, where it says something other than the variable's (an
    // option that turns a thing off); otherwise `meaning` serves both.
    const char *option_meaning = nullptr;
    const char *accepted = nullptr;  // what a refusal says is accepted, when the range is not enough
};

// Every setting, in the order the documentation gives them.
std::span<const SettingInfo> setting_table();

// The row of the setting that fills `field`.
const SettingInfo &setting_of(SettingField field);

// What a setting takes, in words: "1000 to 5000000", "0 or 1".
std::string setting_range(const SettingInfo &s);

// A setting that does not parse, does not fit or is out of range: named,
// with its value and what is accepted.
struct SettingError : std::runtime_error {
    explicit SettingError(const std::string &what);
};

// Where a setting's value is found, by its variable's name: null when unset.
using SettingSource = std::function<const char *(const char *name)>;
inline const char *from_environment(const char *name) { return std::getenv(name); }

// Every setting taken exactly, or SettingError.
Settings read_settings(const SettingSource &source = from_environment);

// The table in words: an option as --help shows it ("--trace FILE"), the
// variable it sets ("VPCA9685_TRACE=FILE"), what it takes, its default, what
// the option does, and the value a flag's negation sets.
std::string setting_options(const SettingInfo &s);
std::string setting_variable(const SettingInfo &s);
std::string setting_takes(const SettingInfo &s);
std::string setting_default(const SettingInfo &s);
const char *setting_option_meaning(const SettingInfo &s);
const char *setting_negated_value(const SettingInfo &s);
// Every setting's two lines of --help.
std::string settings_help();

}  // namespace vpca
