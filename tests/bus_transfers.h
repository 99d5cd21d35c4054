// Transfers written as the tests read them: each message an address, a
// direction and its bytes (for a read, how many), on a bus of the model.
#pragma once

#include <cstdint>
#include <vector>

#include "model/bus.h"

namespace tests {

struct Msg {
    std::uint8_t address;
    bool read;
    std::vector<std::uint8_t> bytes;
};

constexpr bool W = false, R = true;

// The transfer's result; what its reads read, in order, into `read_back`.
inline int transfer(model::Bus &bus, std::vector<Msg> messages, std::vector<std::uint8_t> *read_back = nullptr)
{
    std::vector<model::Message> m;
    for (Msg &msg : messages)
        m.push_back({msg.address, msg.read, msg.bytes.data(), msg.bytes.size()});
    const int rc = bus.transfer(m.data(), m.size());
    if (read_back)
        for (const Msg &msg : messages)
            if (msg.read)
                read_back->insert(read_back->end(), msg.bytes.begin(), msg.bytes.end());
    return rc;
}

}  // namespace tests
