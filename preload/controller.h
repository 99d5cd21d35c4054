// The shim's hold on the command's bus: the supervisor's shared memory and
// the chip's file, mapped once when the library loads and never let go (the
// process may end at any transfer), and this process's copy of the chip,
// brought up to the shared one at each transaction. Nothing here holds a
// descriptor, a thread or a signal handler: a process of the command keeps
// all of those for itself, as it would on a board.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <csignal>

#include <pthread.h>

#include "model/bus.h"
#include "model/state_file.h"
#include "interpose/backend.h"
#include "interpose/handlers.h"
#include "settings/settings.h"
#include "virtual_bus/ring.h"
#include "virtual_bus/segment.h"

namespace vpca {

struct Controller {
    Controller(vbus::Segment &s, std::unique_ptr<model::StateFile> chip);

    vbus::Segment &segment;
    std::unique_ptr<model::StateFile> chip;
    Settings settings;  // as the supervisor read them
    model::Bus bus;     // under the chip's lock only
    std::atomic<bool> on_bus{false};           // this process opened the bus, or called wiringPiSetup
    std::atomic<std::int64_t> waited_ns{0};    // in calls that block, since the last event
};

// This process's controller; null when it has no bus (not started by the
// supervisor) or before the library has loaded.
extern Controller *controller;

// CLOCK_MONOTONIC, in ns.
using vbus::monotonic_ns;

// A chip whose file can no longer be read: the process cannot go on with a
// chip it does not have.
[[noreturn]] void chip_failed(const model::StateError &e);

// One transaction on the chip, every signal held off while it runs once
// the program has a handler (handlers.h: a transfer is uninterruptible, as
// the kernel's is: a signal that comes meanwhile is delivered after it, and
// its handler's own transfer then succeeds). `f` runs with the transaction, on the chip brought up to
// date, and the chip and its records are stored after it.
template <typename F>
auto on_chip(Controller &c, F f)
{
    // Made first, so that the transaction (and the lock) ends before any
    // signal comes.
    SignalsHeld held(program_has_handlers.load(std::memory_order_acquire));
    try {
        vbus::Transaction t(c.segment, *c.chip, c.bus);
        // A handler another thread set while this one waited for the lock:
        // held off from here.
        held.hold_if(program_has_handlers.load(std::memory_order_acquire));
        if constexpr (std::is_void_v<decltype(f(t))>) {
            f(t);
            t.store();
        } else {
            auto result = f(t);
            t.store();
            return result;
        }
    } catch (const model::StateError &e) {
        chip_failed(e);
    }
}

// What i2c_dev.cpp asks of the controller.
//
// Whether this process has the command's bus.
bool controller_ready();
// The N of the /dev/i2c-N it serves (VPCA9685_BUS).
unsigned controller_bus_number();
// Whether a kernel driver holds this 7-bit address (VPCA9685_BUSY).
bool controller_address_held(unsigned address);
// A program opens /dev/i2c-N. False when the bus is set to be missing.
bool controller_opened();
// One I2C transfer on the chip's bus, traced, counted, paced and ended at
// the stop point: 0, or -errno as the bus gives it (-ENXIO, -EREMOTEIO).
int controller_transfer(model::Message *messages, std::size_t count);

}  // namespace vpca
