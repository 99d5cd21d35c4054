// Bus time against the wall clock: paced, the program waits until the wall
// clock has caught up with the bus; and a program's sleeps, once it is on
// the bus, are bus time (the interposed nanosleep, clock_nanosleep, usleep
// and sleep).
#pragma once

#include "preload/controller.h"

namespace vpca {

// Paced: waits until the wall clock has caught up with the bus.
void pace(Controller &c);

}  // namespace vpca
