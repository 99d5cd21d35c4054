// A trace as a Value Change Dump for logic-analyser tools (PulseView,
// GTKWave, sigrok-cli): the outputs as the pins would show them (a scope
// a chip), each PWM
// period from the counts the chip held when it started, or SCL and SDA of
// the bus bit by bit. Times are bus time, in units of the timescale.
#pragma once

#include <bitset>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/device.h"

namespace vcd {

struct Options {
    bool bus = false;  // SCL and SDA; otherwise the outputs
    model::BusTime from = 0;
    model::BusTime to = INT64_MAX;
    std::bitset<16> channels = std::bitset<16>().set();
    std::vector<std::uint8_t> chips;  // the chips at these addresses; none: every chip on the trace
    // ns a time unit of the file; 0: the default, 100 ns for the outputs
    // (a PWM count is 160 ns or more), and for the bus the coarsest unit in
    // which every phase of its speed mode is whole.
    model::BusTime timescale_ns = 0;
};

// A request that cannot be met: an empty window, no such channel.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the trace's end from its last line, then the trace once, to the
// window's end, so it must be seekable; throws model::trace::Error on a
// line that does not read and Refused when the window holds no bus time of
// the trace.
// `warning`, when given, says what of the trace was left out (a last line
// cut short), or is empty.
void write_vcd(std::FILE *trace, std::FILE *out, const Options &options, std::string *warning = nullptr);

// The options' values as a user types them; std::invalid_argument naming
// the option, the value and what is accepted.
// "0-5,11" -> channels 0 to 5 and 11.
std::bitset<16> parse_channels(const std::string &list);
// Seconds of bus time ("0.25", "1e-3") -> ns: finite, not negative and
// within 64 bits of ns. `option` is the one it was given to.
model::BusTime parse_seconds(const std::string &option, const std::string &text);
// A VCD timescale, "1ns" to "100us" -> ns.
model::BusTime parse_timescale(const std::string &text);

}  // namespace vcd
