#include "preload/bus_time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <unistd.h>

#include "interpose/libc.h"

namespace vpca {

namespace {

constexpr std::int64_t WALL_SLACK_NS = 1000000;
constexpr std::int64_t UNSEEN_NS = 50000000;

// What a sleep on the bus did.
enum class Slept { NotOnBus, Whole, Interrupted };

std::atomic_ref<std::int64_t> shared(std::int64_t &v) { return std::atomic_ref<std::int64_t>(v); }

// A sleep of a program on the bus. Unpaced, the bus idles for as long and
// the program goes on at once. Paced, the program sleeps until the wall
// clock reaches the bus time the sleep ends at, and the bus has idled so
// long when it wakes; a signal that cuts the sleep short leaves the bus
// where the wall clock is, and `left` the time the sleep had to go. Not in
// a process that has not touched the bus (its sleeps are its own).
Slept sleep_on_bus(std::int64_t ns, std::int64_t &left)
{
    Controller *c = controller;
    if (!c || !c->on_bus || ns < 0)
        return Slept::NotOnBus;
    if (!c->settings.paced) {
        on_chip(*c, [&](vbus::Transaction &t) {
            keep_up_with_wall(*c, t.run());
            c->bus.idle(ns);
            t.event('D', c->bus.now(), ns);
        });
        event_done(*c);
        return Slept::Whole;
    }
    struct Start {
        model::BusTime bus;
        std::int64_t due;
    };
    const Start start = on_chip(*c, [&](vbus::Transaction &t) {
        keep_up_with_wall(*c, t.run());
        return Start{c->bus.now(), wall_at(t.run(), model::Bus::later(c->bus.now(), ns))};
    });
    // The whole sleep on the bus: it idles to the sleep's end.
    const auto whole = [&](vbus::Transaction &t) {
        const model::BusTime end = model::Bus::later(start.bus, ns);
        if (c->bus.now() < end)
            c->bus.idle(end - c->bus.now());
        t.event('D', c->bus.now(), ns);
    };
    // Less than a millisecond ahead of the wall clock at its end: the bus
    // idles at once, and a later transfer's pacing waits, a millisecond or
    // more at a time (as a transfer's own), so that short sleeps cost no
    // wake-up each.
    if (start.due - monotonic_ns() < 1000000) {
        on_chip(*c, whole);
        return Slept::Whole;
    }
    const timespec until{static_cast<time_t>(start.due / 1000000000LL), static_cast<long>(start.due % 1000000000LL)};
    int rc;
    while ((rc = libc::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr)) != 0 && rc != EINTR) {
    }
    const bool cut = rc == EINTR;
    on_chip(*c, [&](vbus::Transaction &t) {
        if (!cut)
            return whole(t);
        keep_up_with_wall(*c, t.run());
        t.event('D', c->bus.now(), std::min(ns, std::max<std::int64_t>(0, c->bus.now() - start.bus)));
    });
    event_done(*c);
    if (!cut)
        return Slept::Whole;
    left = std::max<std::int64_t>(0, start.due - monotonic_ns());
    return Slept::Interrupted;
}

std::int64_t ns_of(const timespec &t)
{
    constexpr std::int64_t MAX_SECONDS = INT64_MAX / 1000000000LL - 1;
    return std::min<std::int64_t>(t.tv_sec, MAX_SECONDS) * 1000000000LL + t.tv_nsec;
}

bool valid(const timespec *t) { return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L; }

}  // namespace

namespace {

// Unpaced, the gaps that count are 50 ms or more: the coarse clock (a few
// ms, and a tenth of the precise one's cost a transfer) is enough, its
// resolution added so that the bus never passes less than the gap.
std::int64_t event_clock(const Controller &c)
{
    if (c.settings.paced)
        return monotonic_ns();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::int64_t event_clock_resolution(const Controller &c)
{
    static const std::int64_t coarse = [] {
        timespec ts{};
        clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }();
    return c.settings.paced ? 0 : coarse;
}

}  // namespace

std::int64_t wall_at(const vbus::Run &run, model::BusTime t)
{
    return run.wall_origin > 0 && t > INT64_MAX - run.wall_origin ? INT64_MAX : run.wall_origin + t;
}

void keep_up_with_wall(Controller &c, vbus::Run &run)
{
    // The wall clock is taken from the command's first event on the bus
    // (what a program did before it cannot have reached the chip), at the
    // bus time it finds there: a chip from a state file carries its bus
    // time over from earlier runs.
    const std::int64_t now = event_clock(c);
    if (!run.wall_origin_set) {
        run.wall_origin_set = 1;
        run.wall_origin = monotonic_ns() - c.bus.now();
        shared(run.last_event_wall).store(now, std::memory_order_relaxed);
        return;
    }
    // What a program waited for since the bus's last event passed on the
    // bus too (an unpaced bus is ahead of the wall clock, and a wait must
    // not vanish into that lead): the waits in the calls that block
    // (select, poll, epoll, a condition variable, a semaphore, a signal),
    // from a millisecond; any other gap (a busy loop) from 50 ms. Below
    // that a gap is the program's own work or the machine's delays, which
    // on a loaded machine vary from run to run: an unpaced run that waits
    // for nothing is the same run on any machine.
    const std::int64_t since =
        now - shared(run.last_event_wall).load(std::memory_order_relaxed) + event_clock_resolution(c);
    const std::int64_t waited =
        c.waited_ns.load(std::memory_order_relaxed) ? c.waited_ns.exchange(0, std::memory_order_relaxed) : 0;
    // The waits are timed precisely where they happen; paced, the waits of
    // several threads at once are no more than the gap. (Unpaced, the
    // coarse clock can stand still while every CPU idles: it bounds
    // nothing then.)
    std::int64_t idle = waited >= WALL_SLACK_NS ? (c.settings.paced ? std::min(waited, since) : waited) : 0;
    if (since >= UNSEEN_NS)
        idle = std::max(idle, since);
    // Paced, the bus is never behind the wall clock (a late wake-up is a
    // wait of its own).
    if (c.settings.paced) {
        const std::int64_t behind = now - run.wall_origin - c.bus.now();
        if (behind >= WALL_SLACK_NS)
            idle = std::max(idle, behind);
    }
    if (idle > 0)
        c.bus.idle(idle);
    // Unpaced, an event takes the controller microseconds: far below a gap
    // that counts, so its start stands for its end.
    shared(run.last_event_wall).store(now, std::memory_order_relaxed);
}

void event_done(Controller &c)
{
    // Paced, the event ended with a wait for the wall clock: the program's
    // own time starts after it.
    if (c.settings.paced)
        shared(c.segment.run.last_event_wall).store(event_clock(c), std::memory_order_relaxed);
}

void pace(const Controller &c, std::int64_t due)
{
    if (!c.settings.paced)
        return;
    // Sleep only when ahead by a millisecond or more: the deadline is
    // absolute, so the pass time stays right however coarse the sleeps.
    // The transfer is over on the bus when it ends: a signal that comes
    // meanwhile is handled, and the wait goes on.
    if (due - monotonic_ns() < 1000000)
        return;
    const timespec until{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (libc::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace vpca

namespace {

timespec timespec_of(std::int64_t ns) { return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)}; }

}  // namespace

VPCA_EXPORT int nanosleep(const timespec *duration, timespec *left)
{
    if (vpca::valid(duration)) {
        std::int64_t rest = 0;
        switch (vpca::sleep_on_bus(vpca::ns_of(*duration), rest)) {
        case vpca::Slept::Whole:
            if (left)
                *left = {};
            return 0;
        case vpca::Slept::Interrupted:
            if (left)
                *left = timespec_of(rest);
            errno = EINTR;
            return -1;
        case vpca::Slept::NotOnBus: break;
        }
    }
    const int rc = vpca::libc::clock_nanosleep(CLOCK_REALTIME, 0, duration, left);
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
        std::int64_t rest = 0;
        switch (vpca::sleep_on_bus(ns, rest)) {
        case vpca::Slept::Whole:
            if (left && !(flags & TIMER_ABSTIME))
                *left = {};
            return 0;
        case vpca::Slept::Interrupted:
            if (left && !(flags & TIMER_ABSTIME))
                *left = timespec_of(rest);
            return EINTR;
        case vpca::Slept::NotOnBus: break;
        }
    }
    return vpca::libc::clock_nanosleep(clock, flags, t, left);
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
        return static_cast<unsigned>(t.tv_sec + (t.tv_nsec >= 500000000L));  // cut short: rounded, as glibc's
    return 0;
}

void vpca::waited(std::int64_t ns)
{
    Controller *c = controller;
    if (c && c->on_bus && ns > 0)
        c->waited_ns.fetch_add(ns, std::memory_order_relaxed);
}
