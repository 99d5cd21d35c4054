// The trace: one header line with the bus and the chips it was made on, then one
// line per event (I a transfer, C a chip as found, S wiringPiSetup, D a
// sleep, M a mark), each stamped with the bus time at its end. Written by
// the virtual chip and the recorder; read by the plot, the export, the
// check, the benchmarks and the tests. Every line is checked: a reader
// never guesses. The format, field by field, is written out once, in
// pca9685-virtual(1) under TRACE FORMAT (man/pca9685-virtual.1); this
// reader and writer follow it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/bus.h"
#include "model/chips.h"
#include "model/device.h"

namespace model::trace {

// 3: the header lists every chip on the bus, and a C event names its chip.
// A bus of one chip is written as 2, which every earlier reader takes.
constexpr int FORMAT_VERSION = 3;
constexpr int ONE_CHIP_VERSION = 2;
// Room for the longest transfer i2c-dev passes (42 messages of 8192 bytes);
// anything longer is damage.
constexpr std::size_t MAX_LINE = 2 * 1024 * 1024;

struct Header {
    unsigned scl_hz = 100000;
    std::vector<ChipSpec> chips = std::vector<ChipSpec>(1);  // by address, as parse_chips gives them; at least one
    std::string run{};  // letters, digits, '-' and '.'; may be empty
};

enum class Kind : char { Transfer = 'I', Chip = 'C', Setup = 'S', Delay = 'D', Mark = 'M' };

enum class Result : char { Ok, AddressNack, DataNack, Lost };

struct Message {
    std::uint8_t address = 0;
    bool read = false;
    std::vector<std::uint8_t> bytes{};
    bool operator==(const Message &) const = default;
};

struct Event {
    BusTime at = 0;
    Kind kind = Kind::Transfer;
    // Transfer
    Result result = Result::Ok;
    std::size_t wire = 0;
    std::vector<Message> messages{};
    Pca9685::Image chip{};        // Chip (its count of ignored writes is not kept)
    std::uint8_t chip_address = 0;  // Chip: whose (of chips at one address, the next in the header's order)
    bool ok = true;               // Setup: rc 0, not -1
    BusTime ns = 0;               // Delay
    std::uint64_t transfers = 0;  // Mark: I2C transfers so far
    std::uint64_t rss_kib = 0;    // Mark: resident memory
    std::int64_t wall_ns = 0;     // Mark: wall time since the controller loaded
    bool operator==(const Event &) const = default;
};

// A transfer whose messages are these, with every byte on the wire.
Event transfer(BusTime at, Result result, std::vector<Message> messages);

// The messages of a transfer begun on the wire (up to the byte nobody
// acknowledged), and the time the transfer took there.
std::size_t messages_on_wire(const Event &e);
BusTime on_wire(const Event &e, const SmbusTiming &timing);

// An SMBus byte-data write (address, register, value) or read (address,
// register, then the byte read after a repeated START): how the exerciser's
// bus library speaks. Empty when the transfer has another shape.
struct ByteData {
    bool read;
    std::uint8_t address, reg, value;
};
std::optional<ByteData> byte_data(const Event &e);

// The chips a reader was asked for (--chip ADDR, repeatable), as a mask
// of the header's places: every chip at each address; every chip on the
// trace when none is asked for. Throws std::invalid_argument naming an
// address the trace does not list, and what it does.
std::vector<bool> chosen_chips(const Header &h, const std::vector<std::uint8_t> &addresses);
// One --chip argument: a 7-bit address, decimal or 0x hex; throws
// std::invalid_argument naming it.
std::uint8_t parse_chip_address(const std::string &text);

// Whether a trace of this header is written in the one chip's form (2),
// with C events that name no chip.
bool one_chip_form(const Header &h);

// The event letters are Kind's values, and nowhere else.
// Lines with their newline, ready to be written whole.
std::string header_line(const Header &h);
std::string event_line(const Event &e);

// A transfer's line straight from its messages as the bus took them (a
// read nobody answered shown as ff), into `out`, which has room for
// transfer_line_size(); its length. event_line's for a transfer.
std::size_t transfer_line_size(const model::Message *messages, std::size_t count);
std::size_t transfer_line(char *out, BusTime at, Result result, std::size_t wire, const model::Message *messages,
                          std::size_t count);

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
    // A transfer's line, formatted into the block: no allocation once the
    // block is made.
    bool put_transfer(BusTime at, Result result, std::size_t wire, const model::Message *messages,
                      std::size_t count);
    // From now on each line goes out as it comes: other processes write
    // the same file in turn.
    void share() { shared_ = true; }
    bool flush();
    // Flushes and closes the descriptor.
    bool close();
    int errno_value() const { return errno_; }

private:
    static constexpr std::size_t BLOCK = 64 * 1024;
    int fd_;
    std::string buffer_;
    int errno_ = 0;
    bool shared_ = false;
};

struct Error : std::runtime_error {
    Error(std::uint64_t line, const std::string &what);
    std::uint64_t line;
};

// The readers need a trace's end before they replay it. A stream that
// cannot seek (a pipe, a FIFO) is copied first into an unnamed temporary
// file, so that memory stays flat: `in` itself when it can seek, else the
// copy (and `in` is closed); null with errno set when the copy failed.
std::FILE *rereadable(std::FILE *in);

// The bus time a trace ends at, the stream put back at its start: that of
// its last whole line, read from the file's end (0 when the header is its
// only line); where that cannot be had (a stream that cannot seek, no
// whole line, a last line that does not begin with a time), by reading it
// through, which throws Error on what is wrong with it.
BusTime end_time(std::FILE *in);

// Reads a trace from a stream it does not own, a block at a time, one line
// at a time: memory stays the same however long the trace. Throws Error,
// naming the line.
class Reader {
public:
    explicit Reader(std::FILE *in);  // reads the header
    const Header &header() const { return header_; }
    // False at the end of the trace. `e` is best the same event each time:
    // its messages' room is reused.
    bool next(Event &e);
    std::uint64_t line() const { return line_; }
    // A last line with no end (a writer killed mid-line, or still writing
    // it): the trace ends at the line before, and this says what was left
    // out. Empty when the trace ended whole.
    std::string cut() const;

private:
    static constexpr std::size_t BLOCK = 256 * 1024;
    bool read_line();

    std::FILE *in_;
    std::vector<char> buffer_ = std::vector<char>(BLOCK);
    std::size_t begin_ = 0, end_ = 0;  // what is read and not yet taken
    bool eof_ = false;
    bool nul_in_block_ = true;  // a NUL byte may be in what is read
    std::string_view line_text_;
    std::vector<std::string_view> fields_;
    Header header_;
    bool several_ = false;  // the header lists several chips: a C event names its chip
    std::uint64_t line_ = 0;
    BusTime last_ = 0;
    std::size_t cut_bytes_ = 0;
};

}  // namespace model::trace
