// Where a program enters the controller: the library loading (the
// settings read, the chip made, the signals taken), the program's first
// open of the bus, each of its transfers, and wiringPiSetup. Of the bus
// library's functions only wiringPiSetup is taken over, to fail when asked:
// nothing below it can.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <dlfcn.h>
#include <unistd.h>

#include "pca9685/wiringpi.h"
#include "preload/bus_time.h"
#include "preload/controller.h"
#include "preload/signals.h"
#include "preload/stop.h"
#include "preload/trace_file.h"

namespace vpca {

namespace {

// The program's first open of the bus (or call of wiringPiSetup): this
// process is a program of the controller's (a wrapper that only passes the
// preload on is not), and its trace begins. The caller holds `c.lock`.
void begin_program(Controller &c)
{
    if (c.on_bus)
        return;
    c.on_bus = true;
    start_trace(c);
}

__attribute__((constructor)) void load()
{
    name_the_run();
    try {
        controller = new Controller(read_settings());
        if (!controller->settings.state.empty())
            controller->state =
                std::make_unique<model::StateFile>(controller->settings.state, controller->bus.image());
    } catch (const std::runtime_error &e) {  // SettingError, StateError
        std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
        _exit(EXIT_BAD_SETTING);
    }
    take_signals(controller->settings.view);
    std::atexit(at_exit);
}

}  // namespace

bool controller_opened()
{
    Controller &c = *controller;
    if (c.settings.fail_open)
        return false;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        begin_program(c);
    }
    if (c.settings.view && !c.view)
        c.view = LiveView::start(c.lock, c.bus, c.settings.paced);
    return true;
}

int controller_transfer(model::Message *messages, std::size_t count)
{
    end_on_signal();
    Controller &c = *controller;
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        begin_program(c);
        rc = with_chip(c, [&] {
            const int r = c.bus.transfer(messages, count);
            record_transfer(c, messages, count, r);
            return r;
        });
    }
    stop_if_due(c);
    pace(c);
    return rc;
}

}  // namespace vpca

VPCA_EXPORT int wiringPiSetup(void)
{
    using vpca::controller;
    vpca::end_on_signal();
    int rc = -1;
    if (!controller->settings.fail_setup) {
        // The library's own, when the program has one; the bus library's is
        // a no-op that returns 0.
        static const auto real = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "wiringPiSetup"));
        rc = real ? real() : 0;
    }
    std::lock_guard<std::mutex> guard(controller->lock);
    vpca::begin_program(*controller);
    vpca::with_chip(*controller, [&] {
        vpca::record(*controller, {.at = controller->bus.now(), .kind = model::trace::Kind::Setup, .ok = rc == 0});
    });
    return rc;
}
