// What the supervisor writes for a command: the trace, from the records
// the command's processes hand it through the ring, and the summary of the
// chip when the command has ended. Neither is ever opened in a process of
// the command.
#pragma once

#include <memory>
#include <string>

#include "model/bus.h"
#include "model/trace.h"
#include "settings/settings.h"
#include "virtual_bus/ring.h"

namespace supervisor {

class TraceOut {
public:
    // `run`: the command's name in the header, when the chip is a state file's.
    TraceOut(const vpca::Settings &settings, std::string run);
    // One record; the trace begins at the first (the chip as the command
    // found it), and each line goes out whole.
    void take(const vbus::Record &r);
    // Flushed and closed; false when a line was lost (said on stderr).
    bool close();

private:
    void lost();

    const vpca::Settings &settings_;
    std::string run_;
    std::unique_ptr<model::trace::Writer> writer_;
    bool failed_ = false;
};

// The summary written where the settings say; false when it could not be
// (said on stderr).
bool write_summary(const vpca::Settings &settings, const model::Bus &bus);

// Whether `path` names an I2C bus's node (/dev/i2c-N, by any spelling or
// link, there or not): an output there would write onto a bus (the
// chip's, through a program's shim), and, as root, make /dev/i2c-N a
// regular file.
bool names_a_bus(const std::string &path);

}  // namespace supervisor
