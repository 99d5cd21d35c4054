// Fuzz target: any bytes as a trace for the plot, drawn to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plot/plot.h"
#include "model/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::FILE *svg = std::fopen("/dev/null", "w");
    std::FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
    if (!in)
        return 0;
    try {
        plot(in, svg);
    } catch (const model::trace::Error &) {
    }
    std::fclose(in);
    return 0;
}
