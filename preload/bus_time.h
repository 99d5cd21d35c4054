// Bus time against the wall clock. However a program waits between two of
// its events on the bus, at least as much bus time passes between them: a
// wait in a call that blocks (select, poll, epoll, a condition variable, a
// semaphore, a signal) from a millisecond, any other gap (a busy loop)
// from 50 ms. Paced, the program also waits until the wall clock has caught
// up with the bus, and the bus clock is never more than a millisecond
// behind the wall clock since the program's first event. A program's
// sleeps, once it is on the bus, are bus time (the interposed nanosleep,
// clock_nanosleep, usleep and sleep): unpaced, they return at once.
#pragma once

#include "preload/controller.h"

namespace vpca {

// Brings the bus clock up to the wall clock. The caller holds the
// ChipLock, on the chip.
void keep_up_with_wall(Controller &c);

// The program comes back from an event on the bus (a transfer, a sleep):
// from here its own time runs.
void event_done(Controller &c);

// Paced: waits until the wall clock has caught up with the bus.
void pace(Controller &c);

// A call of the program's that may block ran for `ns` of wall time.
void waited(std::int64_t ns);

// This thread is the controller's own (the live view, the signals'
// watcher): its waits are not the program's.
void controllers_own_thread();

}  // namespace vpca
