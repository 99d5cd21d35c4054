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

}  // namespace check
