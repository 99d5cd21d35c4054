// Numbers as a user types them on a command line or in the environment,
// and as the tools write them out.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// Decimal digits, or 0x and hex digits: no sign, no spaces, no octal.
bool parse_whole(const char *text, std::uint64_t &value);

// A list of channels, as "0-5,11": numbers 0 to 15, single or as ranges,
// joined by commas. Empty on success; else what is wrong with it.
std::string parse_channels(std::string_view list, std::bitset<16> &channels);

// An address or a register as the tools write one: "0x4f".
std::string hex_of(unsigned value);

// The decimal digits of `v` at `out` (room for 20); the end of them. What
// printf's %llu writes, without its cost.
inline char *put_decimal(char *out, std::uint64_t v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}

}  // namespace model
