// The virtual controller's trace: one header line with the bus and chip it
// was made on, then one line per event, each stamped with the bus time at
// its end. Written by the controller; read by the plot, the benchmarks and
// the tests. Every line is checked: a reader never guesses.
//
//   # pca9685-trace 1 address=0x7f scl_hz=100000 oscillator_hz=25000000 extclk_hz=0
//   T S rc                    wiringPiSetup (rc 0 or -1)
//   T O addr rc               wiringPiI2CSetup
//   T W addr reg value rc     register write (rc 0, or -1: not acknowledged)
//   T R addr reg rc           register read (rc the byte read, or -1)
//   T D ms                    delay
//   T M transfers rss_kib wall_ns   a mark, asked for with VPCA9685_MARK_*
//
// T is in ns and never goes backwards; addr, reg and value are two hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "device.h"

namespace vpca::trace {

constexpr int FORMAT_VERSION = 1;
// Longer than any line the controller writes; anything longer is damage.
constexpr std::size_t MAX_LINE = 160;

struct Header {
    std::uint8_t address = 0x7F;
    unsigned scl_hz = 100000;
    double oscillator_hz = 25e6;
    double extclk_hz = 0;
};

enum class Kind : char { Setup = 'S', Open = 'O', Write = 'W', Read = 'R', Delay = 'D', Mark = 'M' };

struct Event {
    BusTime at = 0;
    Kind kind = Kind::Write;
    bool ok = true;  // rc 0 (or, for a read, the byte), not -1
    std::uint8_t address = 0;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;  // written, or read when ok
    unsigned ms = 0;         // Delay
    std::uint64_t transfers = 0;  // Mark: register transfers so far
    std::uint64_t rss_kib = 0;    // Mark: resident memory
    std::int64_t wall_ns = 0;     // Mark: wall time since the controller loaded
};

// Lines with their newline, ready to be written whole.
std::string header_line(const Header &h);
std::string event_line(const Event &e);

// Writes a trace to a descriptor in whole lines, a block at a time: what
// reaches the file ends with a complete line whenever the process dies.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // False once a write failed; errno_value() says why.
    bool put(const std::string &line);
    bool flush();
    // Flushes and closes the descriptor.
    bool close();
    int errno_value() const { return errno_; }

private:
    static constexpr std::size_t BLOCK = 64 * 1024;
    int fd_;
    std::string buffer_;
    int errno_ = 0;
};

struct Error : std::runtime_error {
    Error(std::uint64_t line, const std::string &what);
    std::uint64_t line;
};

// Reads a trace from a stream it does not own, one line at a time: memory
// stays the same however long the trace. Throws Error, naming the line.
class Reader {
public:
    explicit Reader(std::FILE *in);  // reads the header
    const Header &header() const { return header_; }
    // False at the end of the trace.
    bool next(Event &e);
    std::uint64_t line() const { return line_; }

private:
    bool read_line(std::string &line);

    std::FILE *in_;
    Header header_;
    std::uint64_t line_ = 0;
    BusTime last_ = 0;
};

}  // namespace vpca::trace
