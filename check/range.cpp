#include "check/range.h"

#include <algorithm>
#include <cmath>

#include "pca9685/registers.h"

namespace check {

std::optional<Caught> caught(double t, double u, double shortest, double longest)
{
    // Period k starts in [t, u) at some P when k * longest >= t and
    // k * shortest < u; the smallest such k allows the longest P, the
    // largest the shortest.
    const double k_lo = std::ceil(t / longest), k_hi = std::ceil(u / shortest) - 1;
    if (k_hi < k_lo)
        return std::nullopt;
    // Times are whole ns: the last start before u is a ns before it.
    return Caught{k_lo == 0 ? longest : std::min(longest, (u - 1) / k_lo), k_lo,
                  k_hi == 0 ? shortest : std::max(shortest, t / k_hi), k_hi};
}

std::optional<Cut> cut(double t, double shortest, double longest, const model::Channel &c)
{
    const unsigned on = c.on & 0xFFF, off = c.off & 0xFFF;
    if (c.full_off || c.full_on || on == off || t <= 0)
        return std::nullopt;
    // The period's phase at the stop is t / P less its whole periods: as P
    // runs from longest to shortest, t / P runs over [lo, hi].
    const double lo = t / longest, hi = t / shortest;
    struct Span {
        double from, to;  // counts into the period, inclusive
    };
    Span phases[2];
    int n = 0;
    const double counts = PCA9685_COUNTS;
    if (hi - lo >= 1) {
        phases[n++] = {0, counts};
    } else if (std::floor(lo) == std::floor(hi)) {
        phases[n++] = {(lo - std::floor(lo)) * counts, (hi - std::floor(hi)) * counts};
    } else {
        phases[n++] = {(lo - std::floor(lo)) * counts, counts};
        phases[n++] = {0, (hi - std::floor(hi)) * counts};
    }
    // The pin is high from the ON count to the OFF count, round the period;
    // a pulse is cut once a count of it has run.
    Span high[2];
    int m = 0;
    if (on < off) {
        high[m++] = {on + 1.0, static_cast<double>(off)};
    } else {
        high[m++] = {on + 1.0, counts};
        high[m++] = {0, static_cast<double>(off)};
    }
    std::optional<Cut> most;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const double from = std::max(phases[i].from, high[j].from), to = std::min(phases[i].to, high[j].to);
            if (from >= to)
                continue;
            // The earliest whole count in both, and the P whose phase it is.
            const double x = std::ceil(from);
            if (x >= to)
                continue;
            const unsigned ran = static_cast<unsigned>(std::fmod(x - on + counts, counts));
            const double k = std::ceil(lo - x / counts);
            // Within the range but for rounding.
            const double period = std::clamp(t / (k + x / counts), shortest, longest);
            if (!most || ran < most->ran)
                most = Cut{ran, period};
        }
    return most;
}

}  // namespace check
