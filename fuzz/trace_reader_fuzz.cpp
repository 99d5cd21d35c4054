// Fuzz target: any bytes as a trace, read line by line and replayed through
// the chip model. A bad line is an error with its number; nothing else may
// happen: no crash, no overflow, no unbounded loop or memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "model/replay.h"
#include "model/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
    if (!in)
        return 0;
    try {
        model::trace::Reader reader(in);
        model::HalfWrittenPeriods periods;
        model::Replay replay(reader.header(), periods);
        model::trace::Event e;
        while (reader.next(e))
            replay.step(e);
    } catch (const model::trace::Error &) {
    }
    std::fclose(in);
    return 0;
}
