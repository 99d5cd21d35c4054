// A trace drawn as an SVG of each channel's high time over bus time. The
// trace's end is read from its last line, and the trace is then read once,
// replayed through the device model, so memory stays the same however long
// it is; a trace that grows meanwhile is drawn to the end first read.
#pragma once

#include <cstdio>
#include <string>

// False when the trace has no bus traffic; throws model::trace::Error on a
// line that does not read. `trace` must be seekable. `warning`, when given,
// says what of the trace was left out (a last line cut short), or is empty.
bool plot(std::FILE *trace, std::FILE *svg, std::string *warning = nullptr);
