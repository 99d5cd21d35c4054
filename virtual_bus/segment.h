// The bus a command's processes share: one block of shared memory the
// supervisor makes before it starts the command and every process of the
// command maps at load, by the one variable BUS_VARIABLE names (the path
// /proc gives the supervisor's descriptor of it). It holds what the
// processes need of the supervisor's settings, the clock that paces the
// command, and the ring the transfers go to the supervisor through. The
// chip itself is the state file's (model/state_file.h), a file of its own
// the supervisor holds, named here.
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
constexpr std::uint32_t VERSION = 1;

// The ring: a power of two, and room for the longest transfer i2c-dev
// passes (42 messages of 8,192 bytes) with a record's head and its padding.
constexpr std::uint32_t RING_BYTES = 1u << 20;

// A device on the bus. One for now; the layout has room for a chip at each
// address A5-A0 can select.
constexpr std::uint32_t MAX_DEVICES = 64;
struct Device {
    std::uint32_t address;
    std::uint32_t flags;  // none yet
    double oscillator_hz;
    double extclk_hz;
};

// The settings a process of the command acts on, as the supervisor read
// them (0 or 1 for a flag).
struct Config {
    std::uint32_t bus_number, scl_hz, paced, tracing;
    std::uint32_t fail_setup, fail_open, no_device, fail_reads;
    std::uint32_t busy, stop_signal, device_count, reserved;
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
    std::uint32_t consumer_waiting;
    std::uint32_t closed;  // the supervisor takes no more
    std::uint32_t reserved;
    std::uint64_t dropped;  // records lost because the supervisor was gone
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
    Ring ring;
    alignas(64) std::uint8_t bytes[RING_BYTES];
};

// The same bytes on every architecture the project builds for.
static_assert(sizeof(Device) == 24 && sizeof(Config) == 80 + MAX_DEVICES * sizeof(Device));
static_assert(offsetof(Segment, config) == 40 && offsetof(Segment, chip) == 40 + sizeof(Config));
static_assert(offsetof(Segment, run) % 64 == 0 && sizeof(Run) == 48);
static_assert(offsetof(Segment, bytes) % 64 == 0 && offsetof(Ring, tail) == 64);

// The supervisor's: the segment made, filled from `settings`, with the
// chip's file at `chip`. Throws std::runtime_error saying why not.
struct Made {
    Segment *segment;
    int fd;
    std::string name;  // BUS_VARIABLE's value for the command
};
Made make_segment(const vpca::Settings &settings, const std::string &chip);

// A process of the command's: the segment its variable names, mapped, its
// descriptor closed. Null and `why` set when it cannot be (a stale name,
// another version).
Segment *attach_segment(const char *name, std::string &why);

// The settings a process acts on, back in the settings' own form.
vpca::Settings settings_of(const Config &c);

// CLOCK_MONOTONIC, in ns.
std::int64_t monotonic_ns();

}  // namespace vbus
