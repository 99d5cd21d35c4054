// A trace drawn as an SVG of each channel's high time over bus time, a
// block of sixteen lanes for each chip, named by its address. The
// trace's end is read from its last line, and the trace is then read once,
// replayed through the device model, so memory stays the same however long
// it is; a trace that grows meanwhile is drawn to the end first read.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

// The chips at `chips` (every chip on the trace when empty). False when
// the trace has no bus traffic; throws model::trace::Error on a line that
// does not read, std::invalid_argument on a chip the trace does not list.
// `trace` must be seekable. `warning`, when given, says what of the trace
// was left out (a last line cut short), or is empty.
bool plot(std::FILE *trace, std::FILE *svg, const std::vector<std::uint8_t> &chips = {},
          std::string *warning = nullptr);
