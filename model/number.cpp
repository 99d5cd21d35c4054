#include "model/number.h"

#include <charconv>
#include <cstring>

namespace model {

bool parse_whole(const char *text, std::uint64_t &value)
{
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    const char *end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value, base);
    return text != end && ec == std::errc() && ptr == end;
}

}  // namespace model
