// The rules' arguments as a user types them.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "check/check.h"
#include "model/number.h"
#include "pca9685/registers.h"

namespace check {

namespace {

// "MIN-MAX", or one number for both: finite, not negative, MIN <= MAX.
// Numbers as "2500", "23e6" or "27.5e6".
Range range(const std::string &option, const std::string &text, const std::string &unit)
{
    const std::string form = option + " " + text + ": MIN-MAX in " + unit + ", as " +
                             (unit == "us" ? "500-2500" : "23e6-27e6") + ", is accepted";
    Range r;
    const char *at = text.data(), *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(at, end, r.min);
    if (ptr == at || ec != std::errc())
        throw std::invalid_argument(form);
    r.max = r.min;
    if (ptr != end) {
        if (*ptr != '-')
            throw std::invalid_argument(form);
        at = ptr + 1;
        const auto second = std::from_chars(at, end, r.max);
        if (second.ptr == at || second.ec != std::errc() || second.ptr != end)
            throw std::invalid_argument(form);
    }
    if (!std::isfinite(r.min) || !std::isfinite(r.max) || r.min < 0)
        throw std::invalid_argument(form);
    if (r.max < r.min)
        throw std::invalid_argument(option + " " + text + ": the range runs backwards");
    return r;
}

// "CHANNELS:REST" split at its colon, the channels read.
std::string channels(const std::string &option, const std::string &text, std::bitset<16> &list)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw std::invalid_argument(option + " " + text + ": CHANNELS:" +
                                    (option == "--end" ? "off|any" : "MIN-MAX") + " is accepted, as " +
                                    (option == "--end" ? "0-15:off" : "6-11:500-2500"));
    const std::string wrong = model::parse_channels(std::string_view(text).substr(0, colon), list);
    if (!wrong.empty())
        throw std::invalid_argument(option + " " + text + ": " + wrong);
    return text.substr(colon + 1);
}

}  // namespace

Rule servo_rule(const std::string &argument)
{
    Rule r{Kind::Servo, "--servo " + argument};
    r.range = range("--servo", channels("--servo", argument, r.channels), "us");
    return r;
}

Rule frequency_rule(const std::string &argument)
{
    Rule r{Kind::Frequency, "--frequency " + argument};
    r.range = range("--frequency", argument, "Hz");
    if (r.range.max <= 0)
        throw std::invalid_argument("--frequency " + argument + ": a frequency above 0 Hz is accepted");
    return r;
}

Rule end_rule(const std::string &argument)
{
    Rule r{Kind::End, "--end " + argument};
    const std::string state = channels("--end", argument, r.channels);
    if (state != "off" && state != "any")
        throw std::invalid_argument("--end " + argument + ": the channels' state is off or any");
    r.off = state == "off";
    return r;
}

Range oscillator_range(const std::string &argument)
{
    const Range r = range("--oscillator", argument, "Hz");
    if (r.min <= 0 || r.max > PCA9685_CLOCK_MAX_HZ)
        throw std::invalid_argument("--oscillator " + argument + ": an oscillator above 0 Hz, and at most the 50 MHz the chip takes, is accepted");
    return r;
}

void oscillator_option(const std::string &argument, Rules &rules)
{
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos) {
        rules.oscillator = oscillator_range(argument);
        return;
    }
    std::uint64_t address = 0;
    const std::string a = argument.substr(0, colon);
    if (!model::parse_whole(a.c_str(), address) || address > 0x7F)
        throw std::invalid_argument("--oscillator " + argument + ": " + a +
                                    ": a chip's 7-bit address, 0x00 to 0x7f, is accepted before the colon");
    const Range r = oscillator_range(argument.substr(colon + 1));
    for (auto &[chip, range] : rules.chip_oscillators)
        if (chip == address) {
            range = r;
            return;
        }
    rules.chip_oscillators.push_back({static_cast<std::uint8_t>(address), r});
}

}  // namespace check
