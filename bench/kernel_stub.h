// The kernel's side of i2c-dev, stubbed for the benchmarks: /dev/i2c-N
// opens, every ioctl succeeds at once, and the SMBus transfers are counted.
// The program, its bus library and libi2c run unchanged above it.
#pragma once

#include <cstdint>

namespace kernel_stub {

struct Counts {
    std::uint64_t writes = 0;  // I2C_SMBUS writes
    std::uint64_t reads = 0;   // I2C_SMBUS reads; each reads 0
};

extern Counts counts;

}  // namespace kernel_stub
