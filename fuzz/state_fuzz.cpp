// Fuzz target: any bytes as a chip's state file, read whole or refused.
#include <cstddef>
#include <cstdint>

#include "model/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        model::decode_state(data, size);
    } catch (const model::StateError &) {
    }
    return 0;
}
