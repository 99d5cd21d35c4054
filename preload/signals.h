// The signals that end, stop or continue the program: an ending signal
// waits for the next transfer or sleep, so that the trace and the summary
// are whole before the process dies of it; with the live view, the
// terminal is given back before the process stops or dies.
#pragma once

#include <csignal>

namespace vpca {

// Installs the handlers, only where the program left the default action.
void take_signals(bool view);

// An ending signal came: the process ends of it now, its outputs in order.
void end_on_signal();

// Whether an ending signal is waiting.
bool signal_pending();

// Whether the process was continued (SIGCONT) since the last call.
bool take_resumed();

}  // namespace vpca
