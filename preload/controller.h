// The controller: everything the virtual chip keeps in a program's process,
// made once when the library loads and never freed (the process may end at
// any transfer), and the lock every transfer takes on the chip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "model/bus.h"
#include "model/state_file.h"
#include "model/trace.h"
#include "preload/live_view.h"
#include "preload/settings.h"

// What the library puts in place of the C library's own, or adds.
#define VPCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace vpca {

// A setting that cannot be taken stops the process before the program runs.
constexpr int EXIT_BAD_SETTING = 2;
// An output that could not be written makes a run that ended by itself fail.
constexpr int EXIT_OUTPUT_LOST = 1;

struct Controller {
    explicit Controller(const Settings &s);

    Settings settings;
    std::mutex lock;  // the bus, against the live view
    model::Bus bus;
    std::unique_ptr<model::trace::Writer> trace;
    std::unique_ptr<model::StateFile> state;  // the chip kept in a file, when asked
    bool paced_from_state = false;            // the pacing begun at the file's bus time
    std::unique_ptr<LiveView> view;
    std::atomic<bool> on_bus{false};  // the program opened the bus, or called wiringPiSetup
    bool output_lost = false;         // a trace or summary write failed
    std::uint64_t transfers = 0;      // I2C transfers this process made
    bool forked = false;              // a forked copy of the process that began the program
    pid_t owner;                      // this process (not a vfork child sharing its memory)
    std::int64_t wall_origin;         // the wall clock at bus time 0
    bool wall_origin_set = false;     // at this process's first event on the bus
    std::atomic<std::int64_t> last_event_wall{0};  // when the program came back from its last event (event_clock)
    std::atomic<std::int64_t> waited_ns{0};        // in calls that block, since the last event
    std::once_flag view_started;
    std::atomic<bool> finished{false};
};

// The chip's lock, held by this thread. A signal handler that interrupted
// the thread inside it must not wait for it: inside_controller() says so.
class ChipLock {
public:
    explicit ChipLock(Controller &c);
    ~ChipLock();
    ChipLock(const ChipLock &) = delete;
    ChipLock &operator=(const ChipLock &) = delete;

private:
    Controller &c_;
};
bool inside_controller();

// This process's controller; null until the library has loaded.
extern Controller *controller;

// CLOCK_MONOTONIC, in ns.
std::int64_t monotonic_ns();

// Says why an output (the trace, the summary) was lost; the run then fails.
void report_lost_output(Controller &c, const std::string &what);

// A chip kept in a file that can no longer be read or written: the process
// cannot go on with a chip it does not have.
[[noreturn]] void state_file_failed(const model::StateError &e);

// Runs `f` on the chip: with a state file, under its lock on the chip as the
// file holds it, stored again after. The caller holds `c.lock`.
template <typename F>
auto with_chip(Controller &c, F f)
{
    if (!c.state)
        return f();
    try {
        return c.state->with(c.bus, f);
    } catch (const model::StateError &e) {
        state_file_failed(e);
    }
}

// What i2c_dev.cpp asks of the controller.
//
// Whether the controller has loaded and read its settings.
bool controller_ready();
// The N of the /dev/i2c-N it serves (VPCA9685_BUS).
unsigned controller_bus_number();
// Whether a kernel driver holds this 7-bit address (VPCA9685_BUSY).
bool controller_address_held(unsigned address);
// A program opens /dev/i2c-N: its trace begins. False when the bus is set
// to be missing.
bool controller_opened();
// One I2C transfer on the chip's bus, traced, counted, paced and ended at
// the stop point: 0, or -errno as the bus gives it (-ENXIO, -EREMOTEIO);
// -EAGAIN from a signal handler that interrupted a transfer of its own
// thread, which holds the bus.
int controller_transfer(model::Message *messages, std::size_t count);

}  // namespace vpca
