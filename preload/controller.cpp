#include "preload/controller.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace vpca {

Controller *controller = nullptr;

namespace {
__attribute__((tls_model("initial-exec"))) thread_local int chip_locks = 0;
}

ChipLock::ChipLock(Controller &c) : c_(c)
{
    ++chip_locks;  // first: a handler that comes in between does not wait
    c_.lock.lock();
}

ChipLock::~ChipLock()
{
    c_.lock.unlock();
    --chip_locks;
}

bool inside_controller() { return chip_locks != 0; }

Controller::Controller(const Settings &s)
    : settings(s), bus(s.scl_hz, s.device(), s.faults(), s.address), owner(getpid()), wall_origin(monotonic_ns())
{
}

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void report_lost_output(Controller &c, const std::string &what)
{
    std::fprintf(stderr, "virtual PCA9685: %s\n", what.c_str());
    c.output_lost = true;
}

void state_file_failed(const model::StateError &e)
{
    std::fprintf(stderr, "virtual PCA9685: %s\n", e.what());
    std::fflush(nullptr);
    _exit(1);
}

bool controller_ready() { return controller != nullptr; }

unsigned controller_bus_number() { return controller->settings.bus_number; }

bool controller_address_held(unsigned address)
{
    return controller->settings.busy && address == controller->settings.address;
}

}  // namespace vpca
