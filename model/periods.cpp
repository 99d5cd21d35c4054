#include "model/periods.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace model {

namespace {

// Period numbers past this are beyond any trace's time.
constexpr double MAX_PERIOD = 1.8e19;

}  // namespace

std::uint64_t PeriodClock::begun_before(BusTime t) const
{
    if (t <= since)
        return 0;
    if (!std::isfinite(period_ns))
        return 1;
    const double guess = std::ceil(static_cast<double>(t - since) / period_ns);
    auto k = static_cast<std::uint64_t>(std::min(guess, MAX_PERIOD));
    // The first period that begins at t or after, as start() computes it.
    while (k > 0 && start(k - 1) >= static_cast<double>(t))
        --k;
    while (start(k) < static_cast<double>(t))
        ++k;
    return k;
}

std::uint64_t PeriodClock::period_at(BusTime at) const
{
    const std::uint64_t k = begun_before(at + 1);
    return k ? k - 1 : 0;
}

Pulse pulse_of(const Channel &c, unsigned carried)
{
    const unsigned on = c.on & 0xFFF, off = c.off & 0xFFF;
    Pulse p;
    // A whole period carried is full-on's: it goes on while the output is
    // full-on, and gives way to the counts of a period that is not.
    p.carried = carried == PCA9685_COUNTS && !(c.full_on && !c.full_off) ? 0 : carried;
    if (c.full_off || (!c.full_on && on == off))
        return p;
    if (c.full_on) {
        p.rise = carried == PCA9685_COUNTS ? 0 : on;
    } else {
        p.rise = on;
        p.fall = on < off ? off : PCA9685_COUNTS;
    }
    return p;
}

unsigned carried_into_next(const Channel &c)
{
    const unsigned on = c.on & 0xFFF, off = c.off & 0xFFF;
    if (c.full_off)
        return 0;
    if (c.full_on)
        return PCA9685_COUNTS;
    return on > off ? off : 0;
}

std::vector<Span> pin_spans(const Channel *before, const Channel &counts, bool inverted)
{
    const int n = PCA9685_COUNTS;
    std::vector<Span> high;
    const auto add = [&](const Pulse &p, int at) {
        if (p.carried)
            high.push_back({at, at + static_cast<int>(p.carried)});
        if (p.rise < p.fall)
            high.push_back({at + static_cast<int>(p.rise), at + static_cast<int>(p.fall)});
    };
    if (before)
        add(pulse_of(*before, carried_into_next(*before)), -n);
    add(pulse_of(counts, before ? carried_into_next(*before) : 0), 0);
    add(pulse_of(counts, carried_into_next(counts)), n);
    std::sort(high.begin(), high.end(), [](const Span &a, const Span &b) { return a.from < b.from; });
    std::vector<Span> pin;
    for (const Span &s : high)
        if (!pin.empty() && s.from <= pin.back().to)
            pin.back().to = std::max(pin.back().to, s.to);
        else
            pin.push_back(s);
    if (!inverted)
        return pin;
    std::vector<Span> low;
    int at = -n;
    for (const Span &s : pin) {
        if (s.from > at)
            low.push_back({at, s.from});
        at = s.to;
    }
    if (at < 2 * n)
        low.push_back({at, 2 * n});
    return low;
}

std::optional<Cut> cut_at(const Channel *before, const Channel &counts, bool inverted, unsigned x)
{
    const int into = static_cast<int>(x);
    for (const Span &s : pin_spans(before, counts, inverted)) {
        if (into < s.from || into >= s.to)
            continue;
        if (s.level() || into == s.from)
            return std::nullopt;
        return Cut{static_cast<unsigned>(into - s.from), static_cast<unsigned>(s.to - s.from)};
    }
    return std::nullopt;
}

const char *stop_cause_text(StopCause why)
{
    switch (why) {
    case StopCause::AllFullOff: return "every output full-off";
    case StopCause::Sleep: return "SLEEP";
    case StopCause::SoftwareReset: return "a software reset";
    case StopCause::NoClock: return "EXTCLK with no clock on the pin";
    }
    return "";
}

void Periods::counter(BusTime at, bool running, double period_ns)
{
    if (!running) {
        if (!running_)
            return;
        running_ = false;
        const bool any = next_ > 0;
        // Counts into the last period begun: the stop comes before the next.
        const double into =
            any && std::isfinite(clock_.period_ns)
                ? (static_cast<double>(at) - clock_.start(next_ - 1)) / clock_.period_ns * PCA9685_COUNTS
                : 0;
        const auto x = static_cast<unsigned>(std::clamp(into, 0.0, PCA9685_COUNTS - 1.0));
        const Outputs outputs = chip_->outputs(at);
        const StopCause why = at == reset_at_                 ? StopCause::SoftwareReset
                              : outputs == Outputs::Running  ? StopCause::AllFullOff
                              : outputs == Outputs::NoClock  ? StopCause::NoClock
                                                             : StopCause::Sleep;
        listener_.stopped(
            {at, why, clock_, clock_hz_, any, x, clock_.start(next_), next_ >= 2 ? &before_ : nullptr, counts_, inverted_});
        return;
    }
    const bool external = chip_->reg(PCA9685_MODE1) & MODE1_EXTCLK;
    if (external && !runs_extclk_)
        return;
    // At an oscillator of the reader's, the period its prescale gives.
    double period = period_ns;
    clock_hz_ = external || oscillator_hz_ <= 0 ? chip_->clock_hz() : oscillator_hz_;
    if (oscillator_hz_ > 0)
        period = 1e9 / frequency_for(chip_->prescale(), clock_hz_);
    running_ = true;
    clock_ = {at, period > 0 && std::isfinite(period) ? period : INFINITY};
    next_ = 0;
    next_start_ = clock_.start(0) - 1;
    carried_ = {};  // the counter starts from 0: no pulse runs into its first period
    listener_.started(clock_, clock_hz_);
}

void Periods::run_to(BusTime t)
{
    // Most events come within a period: nothing begins.
    if (!running_ || static_cast<double>(t) <= next_start_)
        return;
    const std::uint64_t end = clock_.begun_before(t);
    if (end <= next_)
        return;
    std::array<Channel, 16> now;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        now[n] = chip_->channel(n);
    inverted_ = chip_->inverted();
    listener_.periods({clock_, clock_hz_, next_, end - next_, now, next_ ? &counts_ : nullptr, carried_, *chip_});
    before_ = end - next_ >= 2 ? now : counts_;
    counts_ = now;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        carried_[n] = carried_into_next(now[n]);
    next_ = end;
    next_start_ = clock_.start(next_);
}

void Periods::output(BusTime at, unsigned channel, unsigned high_counts, double)
{
    listener_.output(at, channel, high_counts);
}

void Periods::torn(BusTime at, unsigned channel, unsigned before) { listener_.torn(at, channel, before); }

void Periods::whole(BusTime at, unsigned channel, unsigned asked) { listener_.whole(at, channel, asked); }

}  // namespace model
