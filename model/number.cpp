#include "model/number.h"

#include <cstdio>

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

std::string parse_channels(std::string_view list, std::bitset<16> &channels)
{
    static const std::string form = "a list of channels 0 to 15, as 0-5,11, is accepted";
    channels.reset();
    std::size_t at = 0;
    const auto number = [&](unsigned &n) {
        const char *begin = list.data() + at, *end = list.data() + list.size();
        const auto [ptr, ec] = std::from_chars(begin, end, n);
        at = static_cast<std::size_t>(ptr - list.data());
        return ptr != begin && ec == std::errc() && n <= 15;
    };
    while (at < list.size()) {
        unsigned first = 0, last = 0;
        if (!number(first))
            return form;
        last = first;
        if (at < list.size() && list[at] == '-' && (++at, !number(last)))
            return form;
        if (last < first)
            return "the range " + std::to_string(first) + "-" + std::to_string(last) + " runs backwards";
        for (unsigned n = first; n <= last; ++n)
            channels.set(n);
        if (at < list.size() && list[at++] != ',')
            return form;
    }
    if (channels.none() || list.back() == ',')
        return form;
    return {};
}

std::string hex_of(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace model
