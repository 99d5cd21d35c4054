// A trace drawn as an SVG of each channel's high time over bus time. The
// trace is read twice, once for its extent and once to replay it through
// the device model, so memory stays the same however long it is; a trace
// that grew in between is drawn to the extent first read.
#pragma once

#include <cstdio>
#include <string>

// False when the trace has no bus traffic; throws model::trace::Error on a
// line that does not read. `trace` must be seekable. `warning`, when given,
// says what of the trace was left out (a last line cut short), or is empty.
bool plot(std::FILE *trace, std::FILE *svg, std::string *warning = nullptr);
