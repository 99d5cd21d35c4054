// How a run ends: at the stop point (VPCA9685_STOP_AFTER), at exit, or of a
// signal. Each way gives the terminal back, writes the summary and closes
// the trace first, once.
#pragma once

#include "preload/controller.h"

namespace vpca {

// Gives the terminal back, writes the summary and closes the trace; once.
// False when an output was lost. `after_program_output`: the process is
// exiting and its stdio will be flushed: its standard output first, so
// that a summary on standard error comes after it in one pipe.
bool finish(bool after_program_output = false);

// Registered with atexit: when the program ends by itself, a lost output
// fails the run.
void at_exit();

// After each transfer: at the stop point, the process ends, by exit or by
// the signal asked for.
void stop_if_due(Controller &c);

}  // namespace vpca
