#include "preload/bus_time.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <dlfcn.h>
#include <unistd.h>

#include "preload/signals.h"
#include "preload/trace_file.h"

namespace vpca {

namespace {

// The C library's own, past the ones below that move bus time.
int real_clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    static const auto real =
        reinterpret_cast<int (*)(clockid_t, int, const timespec *, timespec *)>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real(clock, flags, t, left);
}

// A sleep of a program on the bus: the bus idles for as long, and the
// program goes on at once, or when the wall clock has caught up with the
// bus when paced. False in a process that has not touched the bus: its
// sleeps are its own.
bool sleep_on_bus(std::int64_t ns)
{
    Controller *c = controller;
    if (!c || !c->on_bus || ns < 0)
        return false;
    end_on_signal();
    {
        std::lock_guard<std::mutex> guard(c->lock);
        with_chip(*c, [&] {
            c->bus.idle(ns);
            record(*c, {.at = c->bus.now(), .kind = model::trace::Kind::Delay, .ns = ns});
        });
    }
    pace(*c);
    end_on_signal();
    return true;
}

std::int64_t ns_of(const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool valid(const timespec *t) { return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L; }

// The pacing starts over from the bus time now.
void restart_pacing(Controller &c) { c.wall_origin = monotonic_ns() - c.bus.now(); }

}  // namespace

void pace(Controller &c)
{
    if (!c.settings.paced)
        return;
    // A chip from a state file carries its bus time over from earlier runs.
    if (c.state && !c.paced_from_state) {
        c.paced_from_state = true;
        restart_pacing(c);
        return;
    }
    // A stopped program makes no transfers on a real bus: after SIGCONT the
    // bus goes on from now, it does not catch up.
    if (take_resumed()) {
        restart_pacing(c);
        return;
    }
    const std::int64_t due = c.wall_origin + c.bus.now();
    // Sleep only when ahead by a millisecond or more: the deadline is
    // absolute, so the pass time stays right however coarse the sleeps.
    if (due - monotonic_ns() < 1000000)
        return;
    const timespec until{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (real_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !signal_pending()) {
        if (take_resumed()) {
            restart_pacing(c);
            return;
        }
    }
}

}  // namespace vpca

VPCA_EXPORT int nanosleep(const timespec *duration, timespec *left)
{
    if (vpca::valid(duration) && vpca::sleep_on_bus(vpca::ns_of(*duration))) {
        if (left)
            *left = {};
        return 0;
    }
    const int rc = vpca::real_clock_nanosleep(CLOCK_REALTIME, 0, duration, left);
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
}

VPCA_EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    // The clocks that run while a program sleeps; a deadline becomes the
    // time left until it.
    const bool wall = clock == CLOCK_MONOTONIC || clock == CLOCK_REALTIME || clock == CLOCK_BOOTTIME;
    if (wall && vpca::valid(t)) {
        std::int64_t ns = vpca::ns_of(*t);
        if (flags & TIMER_ABSTIME) {
            timespec now;
            clock_gettime(clock, &now);
            ns = std::max<std::int64_t>(0, ns - vpca::ns_of(now));
        }
        if (vpca::sleep_on_bus(ns)) {
            if (left && !(flags & TIMER_ABSTIME))
                *left = {};
            return 0;
        }
    }
    return vpca::real_clock_nanosleep(clock, flags, t, left);
}

VPCA_EXPORT int usleep(useconds_t us)
{
    const timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    return nanosleep(&t, nullptr);
}

VPCA_EXPORT unsigned sleep(unsigned seconds)
{
    timespec t{static_cast<time_t>(seconds), 0};
    if (nanosleep(&t, &t) == -1)
        return static_cast<unsigned>(t.tv_sec + (t.tv_nsec > 0));  // cut short by a signal
    return 0;
}
