// Words for the virtual controller's state: MODE1/MODE2 flags, and the
// summary written when the process ends.
#pragma once

#include <string>

#include "model/bus.h"

namespace model {

std::string mode1_flags(std::uint8_t mode1);
std::string mode2_flags(std::uint8_t mode2);
std::string summary(const Bus &bus);
// What each MODE1 and MODE2 flag that is set means, on one line.
std::string flag_legend(std::uint8_t mode1, std::uint8_t mode2);

}  // namespace model
