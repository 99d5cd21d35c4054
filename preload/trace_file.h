// The trace file (VPCA9685_TRACE): where it is opened and how a command's
// processes share it, and the events each process writes into it.
#pragma once

#include <cstddef>

#include "model/bus.h"
#include "model/trace.h"
#include "preload/controller.h"

namespace vpca {

// Names the command this process belongs to (VPCA9685_RUN), unless a
// process before it in the same command did.
void name_the_run();

// The program's first open of the bus: its trace begins, or, with a state
// file, goes on where another process of the same command left it. The
// caller holds `c.lock`.
void start_trace(Controller &c);

// One whole line at a time: a reader never sees half an event.
void record(Controller &c, const model::trace::Event &e);

// A transfer done, as it went on the wire, counted and marked when asked.
// On the chip, so that a shared trace stays in bus-time order.
void record_transfer(Controller &c, const model::Message *messages, std::size_t count, int rc);

// Flushes and closes the trace; a failure is reported as a lost output.
void close_trace(Controller &c);

}  // namespace vpca
