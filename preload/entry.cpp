// Where a program enters the shim: the library loading (the command's bus
// found through the one variable the supervisor sets, read from environ
// once), the program's first open of the bus, each of its transfers, and
// wiringPiSetup. Of the bus library's functions only wiringPiSetup is taken
// over, to fail when asked: nothing below it can.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "pca9685/wiringpi.h"
#include "preload/bus_time.h"
#include "preload/controller.h"
#include "preload/device_node.h"
#include "interpose/libc.h"
#include "model/trace.h"

namespace vpca {

namespace {

namespace trace = model::trace;

// Once, at load, on the program's standard error: why this process has no
// /dev/i2c-N.
void say(const std::string &why)
{
    const std::string line = "virtual PCA9685: " + why + "; this process has no /dev/i2c-N\n";
    const int saved = errno;
    (void)!libc::write(STDERR_FILENO, line.data(), line.size());
    errno = saved;
}

__attribute__((constructor(101))) void load()
{
    libc::resolve_all();
    const char *where = vbus::bus_variable();
    if (!where) {
        say("not started by pca9685-virtual (run it as: pca9685-virtual -- COMMAND)");
        return;
    }
    std::string why;
    vbus::Segment *segment = vbus::attach_segment(where, why);
    if (!segment) {
        say(std::string("the bus ") + vbus::BUS_VARIABLE + " names (" + where + ") cannot be had: " + why +
            " (a supervisor that has ended, or a value set by hand)");
        return;
    }
    try {
        controller = new Controller(*segment, model::StateFile::attach(segment->chip, "the command's chip"));
    } catch (const model::StateError &e) {
        say(e.what());
        return;
    }
    learn_device_node();
}

// How the transfer went on the wire: the result the trace gives it.
trace::Result result_of(const model::Bus &bus, int rc)
{
    if (bus.last_wire().lost)
        return trace::Result::Lost;
    if (rc == -ENXIO)
        return trace::Result::AddressNack;
    return rc == 0 ? trace::Result::Ok : trace::Result::DataNack;
}

// The program's first open of the bus (or call of wiringPiSetup): this
// process is a program of the command's (a wrapper that only passes the
// preload on is not), and, at the command's first, the supervisor learns
// the chip it begins with.
void begin_program(Controller &c, vbus::Transaction &t)
{
    c.on_bus = true;
    if (t.run().on_bus)
        return;
    t.run().on_bus = 1;
    t.chips(c.bus.now(), c.bus);
}

// After transfer n of the command: a mark line, when one is due.
void mark(Controller &c, vbus::Transaction &t, std::uint64_t n)
{
    const std::uint64_t first = c.settings.mark_first, every = c.settings.mark_every;
    if (n == first || (every && n > first && (n - first) % every == 0))
        t.event('M', c.bus.now(), static_cast<std::int64_t>(n), monotonic_ns() - c.segment.started);
}

// The process that made the command's Nth transfer ends there, as its
// program normally ends: by exit, or killed by the signal asked for.
void stop_if_due(const Controller &c, std::uint64_t n)
{
    if (!c.settings.stop_after || n != c.settings.stop_after)
        return;
    if (const int sig = c.settings.stop_signal) {
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
    std::exit(0);
}

}  // namespace

bool controller_opened()
{
    Controller &c = *controller;
    if (c.settings.fail_open)
        return false;
    if (!c.on_bus)
        on_chip(c, [&](vbus::Transaction &t) { begin_program(c, t); });
    return true;
}

int controller_transfer(model::Message *messages, std::size_t count)
{
    Controller &c = *controller;
    struct Done {
        int rc;
        std::uint64_t n;
        std::int64_t due;
    };
    const Done done = on_chip(c, [&](vbus::Transaction &t) {
        begin_program(c, t);
        keep_up_with_wall(c, t.run());
        const int rc = c.bus.transfer(messages, count);
        if (c.segment.config.tracing)
            t.transfer(c.bus.now(), static_cast<int>(result_of(c.bus, rc)), c.bus.last_wire().bytes, messages,
                       count);
        const std::uint64_t n = ++t.run().transfers;
        mark(c, t, n);
        return Done{rc, n, c.settings.paced ? wall_at(t.run(), c.bus.now()) : 0};
    });
    stop_if_due(c, done.n);
    pace(c, done.due);
    event_done(c);
    return done.rc;
}

}  // namespace vpca

VPCA_EXPORT int wiringPiSetup(void)
{
    using vpca::controller;
    int rc = -1;
    if (!controller || !controller->settings.fail_setup) {
        // The library's own, when the program has one; the bus library's is
        // a no-op that returns 0.
        static const auto real = reinterpret_cast<int (*)()>(vpca::libc::lookup("wiringPiSetup"));
        rc = real ? real() : 0;
    }
    if (!controller)
        return rc;
    vpca::Controller &c = *controller;
    vpca::on_chip(c, [&](vbus::Transaction &t) {
        vpca::begin_program(c, t);
        vpca::keep_up_with_wall(c, t.run());
        t.event('S', c.bus.now(), rc == 0);
    });
    vpca::event_done(c);
    return rc;
}
