// N channel updates, for callgrind to count instructions: through
// pca_setpwm ("driver") or the hand-written floor ("floor"), down to a
// stubbed I2C_SMBUS ioctl. Run twice with different N: the difference
// divided by the difference in N is the cost of one update, start-up aside.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "floor.h"
#include "src/pca9685.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const bool driver = std::strcmp(argv[1], "driver") == 0;
    const long n = std::atol(argv[2]);
    i2c_Fd = 3;
    for (long i = 0; i < n; ++i) {
        const auto off = static_cast<std::uint32_t>(i & 0xFFF);
        if (driver) {
            pca_setpwm(6, 0, off);
        } else {
            floor_channel_update(6, off);
        }
    }
    return 0;
}
