// A verdict on what a trace made the outputs do: the trace replayed through
// the chip model, every PWM period of every channel run on the counts the
// chip held when it started (as the waveform export draws it), and each
// period held against the rules a user gives.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/device.h"
#include "model/trace.h"
#include "pca9685/registers.h"

namespace check {

struct Range {
    double min = 0, max = 0;
};

enum class Kind { Servo, Frequency, NoHalfWritten, NoCut, End };

struct Rule {
    Kind kind;
    std::string text;                 // as the user gave it: "--servo 6-11:500-2500"
    std::bitset<16> channels{};       // Servo, End
    Range range{};                    // Servo: high time in us; Frequency: Hz
    bool off = true;                  // End: off, or any state (nothing to check)
};

struct Rules {
    std::vector<Rule> rules;
    // The oscillators the rules must hold for; none: each chip's own, as
    // the trace has it. A chip's own range, where given, before that.
    std::optional<Range> oscillator;
    std::vector<std::pair<std::uint8_t, Range>> chip_oscillators;
    // The chips judged, by address; none: every chip on the trace.
    std::vector<std::uint8_t> chips;
};

// A run of periods that broke a rule: one channel's consecutive periods on
// the same counts (or, for the frequency, the counter's), or one event.
struct Break {
    std::uint8_t chip = 0;        // its address
    int channel = -1;             // -1: the counter (Frequency)
    model::BusTime at = 0;        // the first period's start; a cut's moment; the trace's end
    model::BusTime last = 0;      // the last period's start
    std::uint64_t periods = 0;    // 0 for End
    unsigned counts = 0;          // high counts of 4096 the period ran
    double high_us = 0;           // and so its high time
    double frequency_hz = 0;      // the PWM frequency
    double oscillator_hz = 0;     // the clock it is judged at
    unsigned asked = 0;           // NoHalfWritten: the counts the update asked for;
                                  // NoCut: the counts the pulse was to run
    bool left = false;            // NoHalfWritten: the count was left torn at the end
                                  // (asked is then the counts before it)
    std::string cause;            // NoCut: what stopped the counter
    double excess = 0;            // how far past the rule, in its unit: the worst is the largest
};

struct Tally {
    std::uint64_t checked = 0;  // periods (End: channels)
    std::uint64_t broke = 0;
    // Whether the trace gave the rule anything to judge: a rule over PWM
    // periods judges nothing where none ran (the counter never started),
    // and a verdict on nothing is no verdict.
    bool judged = true;
    std::vector<Break> breaks;
    std::optional<Break> worst;
};

struct Verdict {
    model::trace::Header header;
    model::BusTime end = 0;         // the last event's time
    struct Chip {
        model::ChipSpec spec;
        std::vector<double> oscillators;  // those its periods were run at
    };
    std::vector<Chip> chips;        // those judged, in the trace's order
    std::vector<Tally> tallies;     // one per rule, in order
    std::string cut;                // the trace's last line left out, or empty
    std::uint64_t periods = 0;      // PWM periods run, at every clock
    std::uint64_t transfers = 0;    // I2C transfers in the trace, whatever their result
    bool holds() const
    {
        for (const Tally &t : tallies)
            if (t.broke || !t.judged)
                return false;
        return true;
    }
};

// How long `counts` of 4096 are high in a period of `period_ns`.
inline double high_us(unsigned counts, double period_ns) { return counts * period_ns / PCA9685_COUNTS / 1000; }

// Reads the trace once, from where it stands (a pipe will do). Throws
// model::trace::Error on a line that does not read, std::invalid_argument
// on a chip the trace does not list.
Verdict judge(std::FILE *trace, const Rules &rules);

// Rule arguments as a user types them; std::invalid_argument naming what
// is wrong.
Rule servo_rule(const std::string &argument);       // CHANNELS:MIN-MAX, us
Rule frequency_rule(const std::string &argument);   // MIN-MAX, Hz
Rule end_rule(const std::string &argument);         // CHANNELS:off|any
Range oscillator_range(const std::string &argument);  // MIN-MAX, Hz
// --oscillator's argument, MIN-MAX or ADDR:MIN-MAX, into the rules.
void oscillator_option(const std::string &argument, Rules &rules);

// The verdict for a person: each break on a line, then a summary line a
// rule. And the same for a program, as one JSON object.
void write_text(std::FILE *out, const Verdict &v, const Rules &rules);
void write_json(std::FILE *out, const Verdict &v, const Rules &rules, const std::string &trace_name);

}  // namespace check
