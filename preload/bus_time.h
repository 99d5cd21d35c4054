// Bus time against the wall clock. However a program waits between two of
// its events on the bus, at least as much bus time passes between them: a
// wait in a call that blocks (select, poll, epoll, a condition variable, a
// semaphore, a signal) from a millisecond, any other gap (a busy loop)
// from 50 ms. Paced, the program also waits until the wall clock has caught
// up with the bus, and the bus clock is never more than a millisecond
// behind the wall clock since the command's first event. A program's
// sleeps, once it is on the bus, are bus time (the interposed nanosleep,
// clock_nanosleep, usleep and sleep): unpaced, they return at once; paced,
// they sleep as long, and a signal cuts them short with the time left, as
// without the shim. The clock is the command's, shared by its processes.
#pragma once

#include <cstdint>

#include "preload/controller.h"

namespace vpca {

// The wall clock (CLOCK_MONOTONIC ns) at bus time `t`, saturating at the
// clock's end as the bus time does. Within a transaction.
std::int64_t wall_at(const vbus::Run &run, model::BusTime t);

// Brings the bus clock up to the wall clock. Within a transaction.
void keep_up_with_wall(Controller &c, vbus::Run &run);

// The program comes back from an event on the bus (a transfer, a sleep):
// from here its own time runs.
void event_done(Controller &c);

// Paced: waits until the wall clock reaches `due` (CLOCK_MONOTONIC ns),
// the end of the transfer on the bus.
void pace(const Controller &c, std::int64_t due);

// A call of the program's that may block ran for `ns` of wall time.
void waited(std::int64_t ns);

}  // namespace vpca
