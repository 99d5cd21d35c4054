// What a chip whose oscillator is anywhere in a range can do that the
// range's two ends do not show. Its periods start at since + k * P, for
// one P between the shortest and the longest period the range gives: a
// count that stands for less than the longest period may be caught by a
// period at some P and at neither end.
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

}  // namespace check
