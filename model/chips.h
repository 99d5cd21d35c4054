// The chips on a bus, as a user names them on a command line and as a
// trace's header lists them: "ADDR[,osc=HZ][,extclk=HZ][,clash]", one a
// chip. ADDR is the address its pins A5-A0 select (0x40 to 0x7F); osc its
// own oscillator (real chips differ by several per cent), extclk the clock
// on its EXTCLK pin (0: none); clash says a second chip at an address
// already taken is meant (two boards jumpered alike).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct ChipSpec {
    std::uint8_t address = 0x7F;
    double oscillator_hz = 25e6;
    double extclk_hz = 0;
    bool clash = false;
    bool operator==(const ChipSpec &) const = default;
};

// A5-A0 select 0x40-0x7F; a bus holds at most one chip at each of them,
// and one more wherever a clash is asked for.
constexpr std::uint8_t FIRST_CHIP_ADDRESS = 0x40, LAST_CHIP_ADDRESS = 0x7F;
constexpr std::size_t MAX_CHIPS = 64;

struct ChipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One chip's words; osc and extclk default to `defaults`'. Throws
// ChipError saying what is wrong.
ChipSpec parse_chip(std::string_view text, const ChipSpec &defaults = {});
// The chip in the same words, every field written out.
std::string chip_text(const ChipSpec &chip);
// A whole bus: chips separated by spaces, sorted by address (a clash after
// the chip it clashes with). Throws ChipError naming an address outside
// 0x40-0x7F, or given twice without clash.
std::vector<ChipSpec> parse_chips(std::string_view list, const ChipSpec &defaults = {});
// Refuses (ChipError) a list that parse_chips would not give.
void check_chips(const std::vector<ChipSpec> &chips);

}  // namespace model
