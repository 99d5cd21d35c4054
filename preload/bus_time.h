// Bus time against the wall clock. However a program waits (a sleep, a
// select or poll timeout, a condition variable, a busy loop, being
// stopped), at least as much bus time passes: the bus clock is never more
// than a millisecond behind the wall clock since the program's first event
// on the bus. Paced, the program also
// waits until the wall clock has caught up with the bus. A program's
// sleeps, once it is on the bus, are bus time (the interposed nanosleep,
// clock_nanosleep, usleep and sleep): unpaced, they return at once.
#pragma once

#include "preload/controller.h"

namespace vpca {

// Brings the bus clock up to the wall clock. The caller holds the
// ChipLock, on the chip.
void keep_up_with_wall(Controller &c);

// Paced: waits until the wall clock has caught up with the bus.
void pace(Controller &c);

}  // namespace vpca
