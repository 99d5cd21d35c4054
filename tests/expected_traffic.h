// What the exerciser must put on the bus, built from the controller's
// register map and the exercise pattern as tables, apart from the code
// under test.
#pragma once

#include <cstdint>

#include "transactions.h"

namespace expected {

// Register of channel n: LEDn_ON_L at 0x06 + 4n, then ON_H, OFF_L, OFF_H.
Transactions channel_update(unsigned channel, unsigned on, unsigned off);

// The frequency sequence for a prescale, with MODE1 reading `mode` first.
Transactions frequency(std::uint8_t prescale, std::uint8_t mode);

// Start-up on a controller whose MODE1 reads back what was written (0x00).
Transactions startup();

// One whole pass as bus transactions.
Transactions pass();

}  // namespace expected
