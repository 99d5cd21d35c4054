// The bus a command's processes share: one block of shared memory the
// supervisor makes before it starts the command and every process of the
// command maps at load, by the one variable BUS_VARIABLE names (the path
// /proc gives the supervisor's descriptor of it). It holds what the
// processes need of the supervisor's settings (the bus's chips among
// them), the clock that paces the command, and two rings: the chips'
// events and, when the recorder is loaded, the transfers it saw reach a
// bus. The chips themselves are the state file's (model/state_file.h), a
// file of its own the supervisor holds, named here (none when the command
// runs on a real bus).
//
// Every field has a fixed width and place, the same on every architecture:
// the machine's supervisor serves an armhf program under qemu-user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace vbus {

constexpr char BUS_VARIABLE[] = "VPCA9685_BUS_MEMORY";
constexpr char MAGIC[16] = "pca9685-bus";
constexpr std::uint32_t VERSION = 3;

// The ring: a power of two, and room for the longest transfer i2c-dev
// passes (42 messages of 8,192 bytes) with a record's head and its padding.
constexpr std::uint32_t RING_BYTES = 1u << 20;

// A chip on the bus: room for one at each address A5-A0 can select.
constexpr std::uint32_t MAX_DEVICES = 64;
constexpr std::uint32_t DEVICE_CLASH = 1;  // a second chip at an address, meant
struct Device {
    std::uint32_t address;
    std::uint32_t flags;
    double oscillator_hz;
    double extclk_hz;
};

// The settings a process of the command acts on, as the supervisor read
// them (0 or 1 for a flag).
struct Config {
    std::uint32_t bus_number, scl_hz, paced, tracing;
    std::uint32_t fail_setup, fail_open, no_device, fail_reads;
    std::uint32_t busy, stop_signal, device_count;
    std::uint32_t recording;  // the recorder writes what it sees to the recording ring
    std::uint64_t fail_every, stop_after, mark_first, mark_every;
    Device devices[MAX_DEVICES];
};

// The command's own time on the bus, changed under the chip's lock.
struct Run {
    std::int64_t wall_origin;      // CLOCK_MONOTONIC at bus time 0, from the command's first event
    std::int64_t last_event_wall;  // when the last event of any process ended
    std::uint64_t transfers;       // the command's I2C transfers
    std::uint64_t pending_generation;  // the chip's generation a transaction's records belong to
    std::uint32_t wall_origin_set, on_bus, pending_head, pending;
};

struct Ring {
    alignas(64) std::uint32_t head;  // the end of the published records (a running count of bytes)
    std::uint32_t producer_waiting;
    alignas(64) std::uint32_t tail;  // what the supervisor has taken
    std::uint32_t closed;            // the supervisor takes no more
    std::uint64_t dropped;           // records lost because the supervisor was gone
    alignas(64) std::uint8_t bytes[RING_BYTES];
};

// What the recorder keeps for an open file of a real bus that the kernel
// does not show (the address, the 10-bit and PEC flags), noted by the
// process and descriptor that set it: a process that execs, or a child
// that inherits the descriptor, finds it here. A note outlives the
// descriptor's close (a parent may close its copy before its child looks),
// until its number is the bus's again or the room is wanted.
constexpr std::uint32_t MAX_NOTES = 256;
struct Note {
    std::uint32_t pid;  // 0: free
    std::int32_t fd;
    std::uint32_t state;
    std::uint32_t closed;  // the process has closed fd since
};

struct Segment {
    char magic[16];
    std::uint32_t version, size;
    std::uint32_t supervisor;  // its pid
    std::uint32_t reserved;
    std::int64_t started;  // CLOCK_MONOTONIC when the supervisor began
    Config config;
    char chip[112];  // the chip's file, as a process of the command opens it
    alignas(64) Run run;
    // The supervisor sleeps on `doorbell`: a writer that passes half a
    // ring, or the command's end, rings it.
    alignas(64) std::uint32_t doorbell;
    std::uint32_t consumer_waiting;
    std::uint32_t record_lock[2];  // the recording ring's and the notes' (model/shared_lock.h)
    Note notes[MAX_NOTES];
    Ring ring;       // the chip's events, under the chip's lock
    Ring recording;  // the recorder's transfers, under record_lock
};

// The same bytes on every architecture the project builds for.
static_assert(sizeof(Device) == 24 && sizeof(Config) == 80 + MAX_DEVICES * sizeof(Device));
static_assert(offsetof(Segment, config) == 40 && offsetof(Segment, chip) == 40 + sizeof(Config));
static_assert(offsetof(Segment, run) % 64 == 0 && sizeof(Run) == 48);
static_assert(sizeof(Note) == 16 && offsetof(Ring, tail) == 64 && offsetof(Ring, bytes) == 128);
static_assert(offsetof(Segment, ring) % 64 == 0 && offsetof(Segment, recording) % 64 == 0);

// The supervisor's: the segment made, filled from `settings`, with the
// chip's file at `chip`. Throws std::runtime_error saying why not.
struct Made {
    Segment *segment;
    int fd;
    std::string name;  // BUS_VARIABLE's value for the command
};
Made make_segment(const vpca::Settings &settings, const std::string &chip);

// A process of the command's: BUS_VARIABLE's value, straight from environ
// (the C library's getenv is the program's, and a shell has its own), or
// null.
const char *bus_variable();

// A process of the command's: the segment its variable names, mapped, its
// descriptor closed. Null and `why` set when it cannot be (a stale name,
// another version).
Segment *attach_segment(const char *name, std::string &why);

// The settings a process acts on, back in the settings' own form.
vpca::Settings settings_of(const Config &c);

// CLOCK_MONOTONIC, in ns.
std::int64_t monotonic_ns();

}  // namespace vbus
