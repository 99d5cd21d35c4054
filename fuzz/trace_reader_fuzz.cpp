// Fuzz target: any bytes as a trace, read line by line and replayed through
// the chip model. A bad line is an error with its number; nothing else may
// happen: no crash, no overflow, no unbounded loop or memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "replay.h"
#include "trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
    if (!in)
        return 0;
    try {
        vpca::trace::Reader reader(in);
        vpca::HalfWrittenPeriods periods;
        vpca::Replay replay(reader.header(), periods);
        vpca::trace::Event e;
        while (reader.next(e))
            replay.step(e);
    } catch (const vpca::trace::Error &) {
    }
    std::fclose(in);
    return 0;
}
