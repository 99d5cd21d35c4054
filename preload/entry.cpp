// Where a program enters the controller: the library loading (the
// settings read, the chip made, the signals taken), the program's first
// open of the bus, each of its transfers, and wiringPiSetup. Of the bus
// library's functions only wiringPiSetup is taken over, to fail when asked:
// nothing below it can.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "pca9685/wiringpi.h"
#include "preload/bus_time.h"
#include "preload/controller.h"
#include "preload/device_node.h"
#include "preload/libc.h"
#include "preload/signals.h"
#include "preload/stop.h"
#include "preload/trace_file.h"

namespace vpca {

namespace {

// The program's first open of the bus (or call of wiringPiSetup): this
// process is a program of the controller's (a wrapper that only passes the
// preload on is not), and its trace begins. The caller holds the ChipLock.
void begin_program(Controller &c)
{
    if (c.on_bus)
        return;
    c.on_bus = true;
    start_trace(c);
}

// An output that names the bus would write into the chip (and wait on its
// own lock); as root, a summary there would make /dev/i2c-N a file.
void check_outputs(const Settings &s)
{
    for (std::string Settings::*output : {&Settings::trace, &Settings::summary}) {
        const std::string &path = s.*output;
        if (!path.empty() && (names_device(AT_FDCWD, path.c_str()) || links_to_device(AT_FDCWD, path.c_str())))
            throw SettingError(std::string(setting_of(output).name) + "=" + path + ": names the bus the chip sits on");
    }
}

__attribute__((constructor(101))) void load()
{
    libc::resolve_all();
    name_the_run();
    try {
        controller = new Controller(read_settings());
        learn_device_node();
        check_outputs(controller->settings);
        if (!controller->settings.state.empty())
            controller->state =
                std::make_unique<model::StateFile>(controller->settings.state, controller->bus.image());
    } catch (const std::runtime_error &e) {  // SettingError, StateError
        std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
        _exit(EXIT_BAD_SETTING);
    }
    std::atexit(at_exit);
}

}  // namespace

bool controller_opened()
{
    Controller &c = *controller;
    if (c.settings.fail_open)
        return false;
    {
        ChipLock guard(c);
        begin_program(c);
    }
    // Once the program is on the bus, and only where it left the default:
    // an interpreter that sets its own handlers as it starts (Python's
    // KeyboardInterrupt, Ruby's Interrupt) finds none of the controller's.
    take_signals(c.settings.view);
    watch_signals();
    if (c.settings.view)
        std::call_once(c.view_started, [&] {
            c.view = LiveView::start(c.lock, c.bus, c.settings.paced);
            // A run that would show nothing for minutes says why.
            if (!c.view)
                std::fprintf(stderr, "virtual PCA9685: no terminal, so no live view; the program runs on\n"
                                     "virtual PCA9685: (--trace FILE and --summary FILE say what it did)\n");
        });
    return true;
}

int controller_transfer(model::Message *messages, std::size_t count)
{
    if (inside_controller())
        return -EAGAIN;
    take_signals_once(controller->settings.view);  // on a descriptor it inherited, with no open
    watch_signals();  // a forked child makes its own
    end_on_signal_if_unwatched();
    Controller &c = *controller;
    int rc = 0;
    {
        ChipLock guard(c);
        begin_program(c);
        rc = with_chip(c, [&] {
            keep_up_with_wall(c);
            const int r = c.bus.transfer(messages, count);
            record_transfer(c, messages, count, r);
            return r;
        });
    }
    stop_if_due(c);
    pace(c);
    event_done(c);
    return rc;
}

}  // namespace vpca

VPCA_EXPORT int wiringPiSetup(void)
{
    using vpca::controller;
    vpca::end_on_signal_if_unwatched();
    int rc = -1;
    if (!controller->settings.fail_setup) {
        // The library's own, when the program has one; the bus library's is
        // a no-op that returns 0.
        static const auto real = reinterpret_cast<int (*)()>(vpca::libc::lookup("wiringPiSetup"));
        rc = real ? real() : 0;
    }
    if (vpca::inside_controller())
        return rc;
    {
        vpca::ChipLock guard(*controller);
        vpca::begin_program(*controller);
        vpca::with_chip(*controller, [&] {
            vpca::keep_up_with_wall(*controller);
            vpca::record(*controller,
                         {.at = controller->bus.now(), .kind = model::trace::Kind::Setup, .ok = rc == 0});
        });
    }
    vpca::event_done(*controller);
    vpca::take_signals(controller->settings.view);
    vpca::watch_signals();
    return rc;
}
