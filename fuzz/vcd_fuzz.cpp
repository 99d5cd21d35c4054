// Fuzz target: any bytes as a trace for the waveform export, outputs and
// bus, drawn to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "model/trace.h"
#include "vcd/vcd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::FILE *out = std::fopen("/dev/null", "w");
    for (bool bus : {false, true}) {
        std::FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
        if (!in)
            return 0;
        try {
            vcd::Options o;
            o.bus = bus;
            vcd::write_vcd(in, out, o);
        } catch (const model::trace::Error &) {
        } catch (const vcd::Refused &) {
        }
        std::fclose(in);
    }
    return 0;
}
