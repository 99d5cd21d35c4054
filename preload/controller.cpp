#include "preload/controller.h"

#include <cstdio>

#include <unistd.h>

namespace vpca {

Controller *controller = nullptr;

Controller::Controller(vbus::Segment &s, std::unique_ptr<model::StateFile> c)
    : segment(s),
      chip(std::move(c)),
      settings(vbus::settings_of(s.config)),
      bus(settings.bus_chips(), settings.scl_hz, settings.faults())
{
}

void chip_failed(const model::StateError &e)
{
    std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
    std::fflush(nullptr);
    _exit(1);
}

bool controller_ready() { return controller != nullptr; }

unsigned controller_bus_number() { return controller->settings.bus_number; }

bool controller_address_held(unsigned address)
{
    if (!controller->settings.busy)
        return false;
    for (const model::ChipSpec &c : controller->settings.chips)
        if (c.address == address)
            return true;
    return false;
}

}  // namespace vpca
