// Numbers as a user types them on a command line or in the environment.
#pragma once

#include <cstdint>

namespace model {

// Decimal digits, or 0x and hex digits: no sign, no spaces, no octal.
bool parse_whole(const char *text, std::uint64_t &value);

}  // namespace model
