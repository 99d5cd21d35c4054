// What a chip whose oscillator is anywhere in a range can do that the
// range's two ends do not show. Its periods start at since + k * P, for
// one P between the shortest and the longest period the range gives: a
// count that stands for less than the longest period may be caught by a
// period at some P and at neither end, and the moment the counter stops
// falls at a phase of the period that depends on P.
#pragma once

#include <cstdint>
#include <optional>

#include "model/device.h"

namespace check {

// A period of length P in [shortest, longest] that starts in [t, u) (ns
// since the counter started): the longest such P and its period's number,
// and the shortest and its number.
struct Caught {
    double longest;
    double k_longest;
    double shortest;
    double k_shortest;
};
std::optional<Caught> caught(double t, double u, double shortest, double longest);

// The counter stops t ns after it started, and the channel ran the same
// counts over every period that could be running then: the earliest count
// of its pulse, one or more counts in, at which some P in [shortest,
// longest] stops it (the most cut short), with that P. Nothing when the
// pulse has not run a count at the stop at any P.
struct Cut {
    unsigned ran;   // counts of the pulse that had run
    double period;  // ns
};
std::optional<Cut> cut(double t, double shortest, double longest, const model::Channel &c);

}  // namespace check
