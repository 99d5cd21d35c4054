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

// A trace written from records: the chip's (begun at its first record, the
// chip as the command found it; `keeps_chip` when the chip is a state
// file's, so that the trace says what it held), or the recorder's (begun
// at once). Each line goes out whole. An empty path writes none.
class TraceOut {
public:
    TraceOut(std::string path, model::trace::Header header, bool from_chip, bool keeps_chip = false);
    void take(const vbus::Record &r);
    // Flushed and closed; false when a line was lost (said on stderr).
    bool close();
    const std::string &path() const { return path_; }

private:
    void begin();
    void lost();

    std::string path_;
    model::trace::Header header_;
    bool from_chip_, keeps_chip_;
    std::unique_ptr<model::trace::Writer> writer_;
    bool failed_ = false;
};

// The bus clock a recording of the real bus is made at: the one `asked`
// for (--bus-hz), else the adapter's own from the device tree (a
// Raspberry Pi's), else the standard 100 kHz.
unsigned real_bus_clock(const vpca::Settings &settings, bool asked);

// The summary written where the settings say; false when it could not be
// (said on stderr).
bool write_summary(const vpca::Settings &settings, const model::Bus &bus);

// Whether `path` names an I2C bus's node (/dev/i2c-N, by any spelling or
// link, there or not): an output there would write onto a bus (the
// chip's, through a program's shim), and, as root, make /dev/i2c-N a
// regular file.
bool names_a_bus(const std::string &path);

}  // namespace supervisor
