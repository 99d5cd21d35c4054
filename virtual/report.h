// Words for the virtual controller's state: MODE1/MODE2 flags, and the
// summary written when the process ends.
#pragma once

#include <string>

#include "bus.h"

namespace vpca {

std::string mode1_flags(std::uint8_t mode1);
std::string mode2_flags(std::uint8_t mode2);
std::string summary(const Bus &bus);

}  // namespace vpca
