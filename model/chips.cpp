#include "model/chips.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "model/number.h"
#include "pca9685/registers.h"

namespace model {

namespace {

double frequency(std::string_view chip, std::string_view name, std::string_view value, bool zero_allowed)
{
    double x = 0;
    const char *end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, x);
    if (value.empty() || ec != std::errc() || ptr != end || !std::isfinite(x) || x < 0 ||
        x > PCA9685_CLOCK_MAX_HZ || (x == 0 && !zero_allowed))
        throw ChipError("chip " + std::string(chip) + ": " + std::string(name) + "=" + std::string(value) +
                        ": a frequency in Hz " + (zero_allowed ? "from 0 (none)" : "above 0") + " to " +
                        std::to_string(static_cast<long>(PCA9685_CLOCK_MAX_HZ)) + " is accepted");
    return x;
}

}  // namespace

ChipSpec parse_chip(std::string_view text, const ChipSpec &defaults)
{
    ChipSpec c = defaults;
    c.clash = false;
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string address(text.substr(0, comma));
    std::uint64_t a = 0;
    if (!parse_whole(address.c_str(), a) || a < FIRST_CHIP_ADDRESS || a > LAST_CHIP_ADDRESS)
        throw ChipError((address.empty() ? "chip \"" + std::string(text) + "\": no address" : "chip " + address) +
                        ": an address the chip's pins A5-A0 can select, 0x40 to 0x7f, is accepted");
    c.address = static_cast<std::uint8_t>(a);
    bool seen_osc = false, seen_extclk = false;
    for (std::size_t from = comma; from < text.size();) {
        const std::size_t next = std::min(text.find(',', from + 1), text.size());
        const std::string_view item = text.substr(from + 1, next - from - 1);
        from = next;
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq), value = eq == item.npos ? "" : item.substr(eq + 1);
        if (key == "osc" && eq != item.npos && !seen_osc) {
            c.oscillator_hz = frequency(address, key, value, false);
            seen_osc = true;
        } else if (key == "extclk" && eq != item.npos && !seen_extclk) {
            c.extclk_hz = frequency(address, key, value, true);
            seen_extclk = true;
        } else if (item == "clash" && !c.clash) {
            c.clash = true;
        } else {
            throw ChipError("chip " + address + ": \"" + std::string(item) +
                            "\" is unknown or repeated: osc=HZ, extclk=HZ and clash are accepted");
        }
    }
    return c;
}

std::string chip_text(const ChipSpec &c)
{
    char text[96];
    std::snprintf(text, sizeof text, "0x%02x,osc=%.17g,extclk=%.17g%s", c.address, c.oscillator_hz, c.extclk_hz,
                  c.clash ? ",clash" : "");
    return text;
}

std::vector<ChipSpec> parse_chips(std::string_view list, const ChipSpec &defaults)
{
    std::vector<ChipSpec> chips;
    for (std::size_t from = 0; from < list.size();) {
        const std::size_t space = std::min(list.find(' ', from), list.size());
        if (space > from)
            chips.push_back(parse_chip(list.substr(from, space - from), defaults));
        from = space + 1;
    }
    // By address; of two at one address, the one that asks for the clash
    // second.
    std::stable_sort(chips.begin(), chips.end(), [](const ChipSpec &a, const ChipSpec &b) {
        return a.address != b.address ? a.address < b.address : !a.clash && b.clash;
    });
    check_chips(chips);
    return chips;
}

void check_chips(const std::vector<ChipSpec> &chips)
{
    if (chips.size() > MAX_CHIPS)
        throw ChipError(std::to_string(chips.size()) + " chips: a bus holds at most " + std::to_string(MAX_CHIPS));
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const ChipSpec &c = chips[i];
        if (c.address < FIRST_CHIP_ADDRESS || c.address > LAST_CHIP_ADDRESS)
            throw ChipError("chip " + hex_of(c.address) + ": an address the chip's pins A5-A0 can select, 0x40 to "
                            "0x7f, is accepted");
        if (i && chips[i - 1].address >= c.address && !(chips[i - 1].address == c.address && c.clash))
            throw ChipError("chip " + hex_of(c.address) + " is given twice: two chips at one address answer "
                            "together, add \",clash\" to the second to mean it");
    }
}

}  // namespace model
