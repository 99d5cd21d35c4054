#include "check/check.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "check/range.h"
#include "model/replay.h"
#include "pca9685/registers.h"

namespace check {

namespace {

using model::BusTime;

// The trace's times are whole ns: a high time within 1 ns of a rule's end
// is at it (3378 counts at 27.024 MHz are 2500 us, give or take rounding).
constexpr double TOLERANCE_US = 0.001;
constexpr std::uint8_t GENERAL_CALL = 0x00, SWRST = 0x06;  // 7.6

// A transfer that resets the chip at its STOP: the general call with SWRST.
bool is_software_reset(const model::trace::Event &e)
{
    if (e.kind != model::trace::Kind::Transfer || e.result != model::trace::Result::Ok)
        return false;
    for (const model::trace::Message &m : e.messages)
        if (m.address == GENERAL_CALL && !m.read && !m.bytes.empty() && m.bytes[0] == SWRST)
            return true;
    return false;
}

// Whether a pulse has run for a count or more, `x` counts into a period
// the channel started on, and if so, how many counts of it have run and
// how many it was to run. High from the LEDn_ON count to the LEDn_OFF
// count, round the period (7.3.3); full-on and full-off run no pulse.
bool mid_pulse(const model::Channel &c, unsigned x, unsigned &ran, unsigned &width)
{
    const unsigned on = c.on & 0xFFF, off = c.off & 0xFFF;
    if (c.full_off || c.full_on || on == off)
        return false;
    width = c.high_counts;
    if (x > on && (on > off || x < off)) {
        ran = x - on;
        return true;
    }
    // The pulse runs over the period's end, from the last period's `on`.
    ran = PCA9685_COUNTS - on + x;
    return on > off && x < off;
}

// What the pin does for a channel's counts: with INVRT set (MODE2, 7.3.2)
// it is high from the LEDn_OFF count round to the LEDn_ON count, as a
// channel of those two counts swapped would be; full-on and full-off (and
// as many counts on as off) stay a level, with no pulse.
model::Channel pin_channel(const model::Channel &c, bool inverted)
{
    if (!inverted || c.full_off || c.full_on || (c.on & 0xFFF) == (c.off & 0xFFF))
        return c;
    model::Channel pin = c;
    pin.on = c.off & 0xFFF;
    pin.off = c.on & 0xFFF;
    pin.high_counts = PCA9685_COUNTS - c.high_counts;
    return pin;
}

// The PWM periods at one oscillator. A period starts every period_ns
// from `since`, when the counter started, and runs on the counts the chip
// holds then.
struct Clock {
    double oscillator_hz;
    double clock_hz = 0;  // the counter's clock: the oscillator, or EXTCLK's
    bool running = false;
    BusTime since = 0;
    double period_ns = 0;
    std::uint64_t next = 0;                    // the next period's number
    std::array<model::Channel, 16> channels{};  // the counts the last one runs on

    double start(std::uint64_t k) const { return static_cast<double>(since) + static_cast<double>(k) * period_ns; }
    double frequency_hz() const { return 1e9 / period_ns; }
    double high_us(unsigned counts) const { return check::high_us(counts, period_ns); }
};

// What every chip's judge takes from the event being replayed: its time,
// and whether it resets the chips at its STOP; and which judges have
// periods to run (a mask of their places), so that an idle chip costs
// nothing an event.
struct Moment {
    BusTime now = 0;
    bool resetting = false;
    std::uint64_t active = 0;
};

class Judge : public model::Replay::Listener {
public:
    // Chip `place` of the trace: at its own oscillator, or at both ends of
    // the range given for it or for every chip.
    Judge(const Rules &rules, Verdict &v, std::size_t place, Moment &moment, unsigned bit)
        : rules_(rules.rules), v_(v), place_(place), moment_(moment), bit_(std::uint64_t{1} << bit),
          now_(moment.now), resetting_(moment.resetting)
    {
        const model::ChipSpec &chip = v.header.chips[place];
        std::optional<Range> range = rules.oscillator;
        for (const auto &[address, r] : rules.chip_oscillators)
            if (address == chip.address)
                range = r;
        if (range) {
            clocks_.push_back({range->min});
            if (range->max != range->min)
                clocks_.push_back({range->max});
        } else {
            clocks_.push_back({chip.oscillator_hz});
        }
        address_ = chip.address;
        Verdict::Chip judged{chip, {}};
        for (const Clock &c : clocks_)
            judged.oscillators.push_back(c.oscillator_hz);
        v_.chips.push_back(judged);
        v_.tallies.resize(rules_.size());
        open_.resize(rules_.size() * clocks_.size());
    }
    void attach(const model::Replay &replay) { device_ = &replay.device(place_); }

    // Every period that starts before the event's first byte (a
    // transfer's start on the wire), on the chip as it was; those after
    // run up to each write the chip takes (changing()), and the rest
    // after the event on what it left.
    void before(BusTime settled)
    {
        for (Clock &c : clocks_)
            run_to(c, settled);
    }
    void changing(BusTime at) override
    {
        for (Clock &c : clocks_)
            run_to(c, at);
    }

    void counter(BusTime at, bool running, double) override
    {
        if (running)
            moment_.active |= bit_;
        else
            moment_.active &= ~bit_;
        if (!running) {
            for (std::size_t i = 0; i < clocks_.size(); ++i)
                if (clocks_[i].running) {
                    close_all(i);
                    stopped(i, at);
                    clocks_[i].running = false;
                }
            if (span_.on) {
                cut_between(at);
                for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                    close_stretch(n, at);
                span_.on = false;
            }
            return;
        }
        // The chip was put to sleep to write PRE_SCALE (7.3.5): the pulses
        // that sleep cut were cut for the new frequency.
        if (prescale_ && device_->prescale() != prescale_)
            prescale_changed();
        prescale_ = device_->prescale();
        last_cuts_.clear();
        // Internal oscillator or EXTCLK, as the chip has it now.
        const bool external = device_->mode1() & MODE1_EXTCLK;
        for (Clock &c : clocks_) {
            // An external clock is the trace's: one clock runs it.
            c.clock_hz = external ? device_->clock_hz() : c.oscillator_hz;
            const double f = model::frequency_for(prescale_, c.clock_hz);
            c.running = f > 0 && std::isfinite(1e9 / f) && !(external && &c != &clocks_.front());
            c.since = at;
            c.period_ns = 1e9 / f;
            c.next = 0;
            run_to(c, now_);
        }
        // Between the range's ends, with the internal oscillator.
        span_.on = clocks_.size() > 1 && !external && clocks_.front().running && clocks_.back().running;
        span_.since = at;
        span_.longest = clocks_.front().period_ns;
        span_.shortest = clocks_.back().period_ns;
        span_.clock_ns = PCA9685_COUNTS * (prescale_ + 1.0) * 1e9;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            stretches_[n] = {at, device_->channel(n), inverted()};
    }

    void output(BusTime at, unsigned n, unsigned, double) override
    {
        if (span_.on)
            close_stretch(n, at);
    }

    // After the event: a channel whose counts changed other than in its
    // high time (its phase) starts a stretch too.
    void after(const model::trace::Event &e)
    {
        if (!span_.on)
            return;
        const bool inv = inverted();
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            const model::Channel c = device_->channel(n);
            if (c.on != stretches_[n].state.on || c.off != stretches_[n].state.off || inv != stretches_[n].inverted)
                close_stretch(n, e.at);
        }
    }

    void half_written(unsigned n, BusTime from, BusTime to, unsigned counts, unsigned asked) override
    {
        half_written_between(n, from, to, counts, asked);
        for (std::size_t i = 0; i < clocks_.size(); ++i) {
            const Clock &c = clocks_[i];
            if (!c.running)
                continue;
            // The periods that started while it stood.
            const auto started = caught(static_cast<double>(std::max(from, c.since) - c.since),
                                        static_cast<double>(to - c.since), c.period_ns, c.period_ns);
            if (!started)
                continue;
            const double lo = started->k_longest, hi = started->k_shortest;
            for (std::size_t r = 0; r < rules_.size(); ++r) {
                if (rules_[r].kind != Kind::NoHalfWritten)
                    continue;
                Break b = period_break(c, static_cast<int>(n), counts);
                b.at = static_cast<BusTime>(c.start(static_cast<std::uint64_t>(lo)));
                b.last = static_cast<BusTime>(c.start(static_cast<std::uint64_t>(hi)));
                b.periods = static_cast<std::uint64_t>(hi - lo) + 1;
                b.asked = asked;
                b.excess = c.high_us(counts > asked ? counts - asked : asked - counts);
                record(r, b);
            }
        }
    }

    void finish(model::Replay &replay, BusTime end)
    {
        replay.advance(end);
        now_ = end;
        if (span_.on)
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                close_stretch(n, end);
        for (std::size_t i = 0; i < clocks_.size(); ++i) {
            run_to(clocks_[i], end);
            close_all(i);
        }
        v_.end = end;
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            if (rules_[r].kind != Kind::End)
                continue;
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
                if (!rules_[r].channels[n])
                    continue;
                ++v_.tallies[r].checked;
                const Clock &c = clocks_.front();
                const unsigned counts = c.running ? device_->channel(n).high_counts : 0;
                if (!rules_[r].off || counts == 0)
                    continue;
                Break b = period_break(c, static_cast<int>(n), counts);
                b.at = b.last = end;
                b.excess = b.high_us;
                record(r, b);
            }
        }
    }

private:
    // What a period of `counts` on `channel` is at this clock.
    Break period_break(const Clock &c, int channel, unsigned counts) const
    {
        Break b;
        b.channel = channel;
        b.counts = counts;
        b.high_us = c.high_us(counts);
        b.frequency_hz = c.frequency_hz();
        b.oscillator_hz = c.clock_hz;
        return b;
    }

    // The periods that start before `t`: all on the chip's counts now.
    void run_to(Clock &c, BusTime t)
    {
        if (!c.running || t <= c.since)
            return;
        const double end = std::ceil(static_cast<double>(t - c.since) / c.period_ns);  // periods begun before t
        if (end <= static_cast<double>(c.next))
            return;
        const std::uint64_t first = c.next, count = static_cast<std::uint64_t>(end) - first;
        judge_periods(static_cast<std::size_t>(&c - clocks_.data()), first, count);
        c.next = first + count;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            c.channels[n] = device_->channel(n);
    }

    void judge_periods(std::size_t clock, std::uint64_t first, std::uint64_t count)
    {
        const Clock &c = clocks_[clock];
        v_.periods += count;
        // A break of the batch's periods, made only when one breaks; each
        // names its own channel and counts.
        const auto batch = [&] {
            Break b;
            b.periods = count;
            b.at = static_cast<BusTime>(c.start(first));
            b.last = static_cast<BusTime>(c.start(first + count - 1));
            b.frequency_hz = c.frequency_hz();
            b.oscillator_hz = c.clock_hz;
            return b;
        };
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            const Rule &rule = rules_[r];
            Tally &t = v_.tallies[r];
            switch (rule.kind) {
            case Kind::Frequency: {
                t.checked += count;
                const double f = c.frequency_hz(), slack = f * 1e-12;
                if (f > rule.range.max + slack || f < rule.range.min - slack) {
                    Break b = batch();
                    b.excess = std::max(f - rule.range.max, rule.range.min - f);
                    extend(r, clock, -1, first, b);
                } else {
                    close(r, clock, -1);
                }
                break;
            }
            case Kind::Servo: {
                const bool inv = inverted();
                for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
                    if (!rule.channels[n])
                        continue;
                    t.checked += count;
                    // No pulse at all (full-off, or as many counts off as
                    // on) leaves a servo where it is.
                    const unsigned counts = pin_counts(device_->channel(n).high_counts, inv);
                    const double us = c.high_us(counts);
                    if (counts && (us > rule.range.max + TOLERANCE_US || us < rule.range.min - TOLERANCE_US)) {
                        Break b = batch();
                        b.channel = static_cast<int>(n);
                        b.counts = counts;
                        b.high_us = us;
                        b.excess = std::max(us - rule.range.max, rule.range.min - us);
                        extend(r, clock, static_cast<int>(n), first, b);
                    } else {
                        close(r, clock, static_cast<int>(n));
                    }
                }
                break;
            }
            case Kind::NoHalfWritten:
                t.checked += count * PCA9685_CHANNELS;
                break;
            case Kind::NoCut:
            case Kind::End:
                break;
            }
        }
    }

    // What the pin is high for: with INVRT set, the rest of the period
    // (MODE2, 7.3.2).
    bool inverted() const { return device_->reg(PCA9685_MODE2) & MODE2_INVRT; }
    static unsigned pin_counts(unsigned counts, bool inverted) { return inverted ? PCA9685_COUNTS - counts : counts; }

    // The counter stopped at `at`: a pulse high then is cut short, unless
    // every output went full-off (the pulses end as the counts say).
    void stopped(std::size_t clock, BusTime at)
    {
        const Clock &c = clocks_[clock];
        const char *cause = stop_cause(at);
        if (!c.next || !cause)
            return;
        // The period `at` falls in: MODE1 takes SLEEP at its byte's ACK, so
        // a period the run to the STOP began after that never ran.
        const double k = std::floor(static_cast<double>(at - c.since) / c.period_ns);
        const double into = (static_cast<double>(at) - c.start(static_cast<std::uint64_t>(std::max(0.0, k)))) /
                            c.period_ns * PCA9685_COUNTS;
        const unsigned x = static_cast<unsigned>(std::clamp(into, 0.0, PCA9685_COUNTS - 1.0));
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            if (rules_[r].kind != Kind::NoCut)
                continue;
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
                const model::Channel ch = pin_channel(c.channels[n], inverted());
                unsigned ran = 0, width = 0;
                if (!ch.full_off && ch.high_counts)
                    ++v_.tallies[r].checked;
                if (!mid_pulse(ch, x, ran, width))
                    continue;
                Break b = period_break(c, static_cast<int>(n), ran);
                b.at = b.last = at;
                b.periods = 1;
                b.asked = width;
                b.cause = cause;
                b.excess = c.high_us(width - ran);
                last_cuts_.push_back({r, v_.tallies[r].breaks.size()});
                record(r, b);
            }
        }
    }

    void prescale_changed()
    {
        for (auto [rule, index] : last_cuts_) {
            Tally &t = v_.tallies[rule];
            Break &b = t.breaks[index];
            if (b.cause != "SLEEP")
                continue;
            const bool worst = t.worst && t.worst->at == b.at && t.worst->chip == b.chip &&
                               t.worst->channel == b.channel && t.worst->oscillator_hz == b.oscillator_hz;
            b.cause = "SLEEP, to change the prescale";
            if (worst)
                t.worst = b;
        }
    }

    // Between the range's ends. A stretch of a channel's counts ends: one
    // shorter than the longest period may run on some period no end runs,
    // the longest such period making its pulse longest, the shortest
    // shortest. An end that runs a period on it judged it there.
    void close_stretch(unsigned n, BusTime to)
    {
        Stretch &s = stretches_[n];
        const unsigned counts = pin_counts(s.state.high_counts, s.inverted);
        if (to > s.from && static_cast<double>(to - s.from) < span_.longest && counts) {
            const auto c = caught(static_cast<double>(s.from - span_.since), static_cast<double>(to - span_.since),
                                  span_.shortest, span_.longest);
            for (std::size_t r = 0; c && r < rules_.size(); ++r) {
                const Rule &rule = rules_[r];
                if (rule.kind != Kind::Servo || !rule.channels[n])
                    continue;
                const double longest_us = high_us(counts, c->longest), shortest_us = high_us(counts, c->shortest);
                if (inside(c->longest) && longest_us > rule.range.max + TOLERANCE_US)
                    record(r, between_break(n, counts, c->longest, c->k_longest, longest_us - rule.range.max));
                if (inside(c->shortest) && shortest_us < rule.range.min - TOLERANCE_US)
                    record(r, between_break(n, counts, c->shortest, c->k_shortest, rule.range.min - shortest_us));
            }
        }
        s = {to, device_->channel(n), inverted()};
    }

    void half_written_between(unsigned n, BusTime from, BusTime to, unsigned counts, unsigned asked)
    {
        if (!span_.on)
            return;
        const auto c = caught(static_cast<double>(std::max(from, span_.since) - span_.since),
                              static_cast<double>(to - span_.since), span_.shortest, span_.longest);
        // Caught at an end, the end's clock has it.
        if (!c || !inside(c->longest) || !inside(c->shortest))
            return;
        for (std::size_t r = 0; r < rules_.size(); ++r)
            if (rules_[r].kind == Kind::NoHalfWritten) {
                Break b = between_break(n, counts, c->longest, c->k_longest, 0);
                b.asked = asked;
                b.excess = high_us(counts > asked ? counts - asked : asked - counts, c->longest);
                record(r, b);
            }
    }

    // The counter stops: a channel that ran the same counts over the whole
    // last longest period, at a phase some oscillator of the range stops it
    // high while neither end does.
    void cut_between(BusTime at)
    {
        const char *cause = stop_cause(at);
        if (!cause)
            return;
        const double t = static_cast<double>(at - span_.since);
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            const Stretch &s = stretches_[n];
            if (static_cast<double>(at - s.from) < span_.longest || cut_at_an_end(n))
                continue;
            const model::Channel pin = pin_channel(s.state, s.inverted);
            const auto c = cut(t, span_.shortest, span_.longest, pin);
            if (!c)
                continue;
            for (std::size_t r = 0; r < rules_.size(); ++r)
                if (rules_[r].kind == Kind::NoCut) {
                    Break b = between_break(n, c->ran, c->period, 0, 0);
                    b.at = b.last = at;
                    b.asked = pin.high_counts;
                    b.cause = cause;
                    b.excess = high_us(b.asked - c->ran, c->period);
                    last_cuts_.push_back({r, v_.tallies[r].breaks.size()});
                    record(r, b);
                }
        }
    }
    bool cut_at_an_end(unsigned n) const
    {
        for (auto [rule, index] : last_cuts_)
            if (v_.tallies[rule].breaks[index].channel == static_cast<int>(n))
                return true;
        return false;
    }
    // Strictly between the ends' periods.
    bool inside(double period) const
    {
        return period < span_.longest * (1 - 1e-12) && period > span_.shortest * (1 + 1e-12);
    }
    // One period of `counts` at the oscillator whose period is `period`.
    Break between_break(unsigned n, unsigned counts, double period, double k, double excess) const
    {
        Break b;
        b.channel = static_cast<int>(n);
        b.at = b.last = span_.since + static_cast<BusTime>(k * period);
        b.periods = 1;
        b.counts = counts;
        b.high_us = high_us(counts, period);
        b.frequency_hz = 1e9 / period;
        b.oscillator_hz = span_.clock_ns / period;
        b.excess = excess;
        return b;
    }

    // What stopped the counter, when it cut what ran: nothing when every
    // output went full-off (the pulses end as their counts say).
    const char *stop_cause(BusTime at) const
    {
        const model::Outputs outputs = device_->outputs(at);
        if (resetting_)
            return "a software reset";
        if (outputs == model::Outputs::Running)
            return nullptr;
        return outputs == model::Outputs::NoClock ? "EXTCLK with no clock on the pin" : "SLEEP";
    }

    // A run of breaking periods goes on while each batch follows the last
    // on the same counts.
    std::optional<std::pair<Break, std::uint64_t>> &open(std::size_t rule, std::size_t clock, int channel)
    {
        return open_[rule * clocks_.size() + clock][static_cast<std::size_t>(channel + 1)];
    }
    void extend(std::size_t rule, std::size_t clock, int channel, std::uint64_t first, const Break &b)
    {
        auto &o = open(rule, clock, channel);
        if (o && o->second == first && o->first.counts == b.counts && o->first.frequency_hz == b.frequency_hz) {
            o->first.last = b.last;
            o->first.periods += b.periods;
            o->second = first + b.periods;
            return;
        }
        close(rule, clock, channel);
        o = {b, first + b.periods};
    }
    void close(std::size_t rule, std::size_t clock, int channel)
    {
        auto &o = open(rule, clock, channel);
        if (o)
            record(rule, o->first);
        o.reset();
    }
    void close_all(std::size_t clock)
    {
        for (std::size_t r = 0; r < rules_.size(); ++r)
            for (int n = -1; n < static_cast<int>(PCA9685_CHANNELS); ++n)
                close(r, clock, n);
    }
    void record(std::size_t rule, const Break &given)
    {
        Break b = given;
        b.chip = address_;
        Tally &t = v_.tallies[rule];
        t.broke += rules_[rule].kind == Kind::End ? 1 : b.periods;
        if (!t.worst || b.excess > t.worst->excess)
            t.worst = b;
        t.breaks.push_back(b);
    }

    const std::vector<Rule> &rules_;
    Verdict &v_;
    std::size_t place_;  // the chip's in the trace's header
    std::uint8_t address_ = 0;
    const model::Pca9685 *device_ = nullptr;
    std::vector<Clock> clocks_;
    // Per rule and clock, per channel (the counter first): a run of breaking
    // periods, and the number of the period after it.
    std::vector<std::array<std::optional<std::pair<Break, std::uint64_t>>, 17>> open_;
    std::vector<std::pair<std::size_t, std::size_t>> last_cuts_;  // rule, break: the last stop's cuts
    Moment &moment_;
    std::uint64_t bit_;
    BusTime &now_;           // the moment's
    const bool &resetting_;  // the moment's
    unsigned prescale_ = 0;  // the last run's
    // The counter's run as the range sees it, and each channel's counts
    // since they last changed.
    struct {
        bool on = false;
        BusTime since = 0;
        double shortest = 0, longest = 0;  // ns, at the fastest and slowest oscillator
        double clock_ns = 0;               // 4096 * (PRE_SCALE + 1) * 1e9: an oscillator times its period
    } span_;
    struct Stretch {
        BusTime from = 0;
        model::Channel state{};
        bool inverted = false;
    };
    std::array<Stretch, 16> stretches_{};
};

}  // namespace

Verdict judge(std::FILE *trace, const Rules &rules)
{
    model::trace::Reader reader(trace);
    Verdict v;
    v.header = reader.header();
    const std::vector<bool> chosen = model::trace::chosen_chips(v.header, rules.chips);
    for (const auto &[address, range] : rules.chip_oscillators)
        model::trace::chosen_chips(v.header, {address});  // a range for a chip the trace lists
    // A judge a chip, each with the replay of its own.
    std::vector<std::unique_ptr<Judge>> judges;
    std::vector<model::Replay::Listener *> listeners(chosen.size(), nullptr);
    Moment moment;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) {
            judges.push_back(std::make_unique<Judge>(rules, v, i, moment, static_cast<unsigned>(judges.size())));
            listeners[i] = judges.back().get();
        }
    model::Replay replay(reader.header(), listeners);
    for (const auto &j : judges)
        j->attach(replay);
    model::trace::Event e;
    BusTime end = 0;
    const auto each_active = [&](auto f) {
        for (std::uint64_t a = moment.active; a; a &= a - 1)
            f(*judges[static_cast<std::size_t>(__builtin_ctzll(a))]);
    };
    const model::SmbusTiming timing(v.header.scl_hz);
    while (reader.next(e)) {
        v.transfers += e.kind == model::trace::Kind::Transfer;
        moment.now = e.at;
        moment.resetting = is_software_reset(e);
        const BusTime settled = e.kind == model::trace::Kind::Transfer ? e.at - model::trace::on_wire(e, timing) : e.at;
        each_active([&](Judge &j) { j.before(settled); });
        replay.step(e);
        each_active([&](Judge &j) { j.after(e); });
        end = e.at;
    }
    for (const auto &j : judges)
        j->finish(replay, end);
    v.cut = reader.cut();
    for (std::size_t r = 0; r < rules.rules.size(); ++r) {
        const Kind k = rules.rules[r].kind;
        // The end state is judged on any trace; a stop can cut only a
        // period that ran; the other rules judge the periods they count.
        v.tallies[r].judged = k == Kind::End || (k == Kind::NoCut ? v.periods > 0 : v.tallies[r].checked > 0);
    }
    for (Tally &t : v.tallies)
        std::stable_sort(t.breaks.begin(), t.breaks.end(), [](const Break &a, const Break &b) { return a.at < b.at; });
    return v;
}

}  // namespace check
