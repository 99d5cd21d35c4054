#include "check/check.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>

#include "check/range.h"
#include "model/periods.h"
#include "model/replay.h"
#include "pca9685/registers.h"

namespace check {

namespace {

using model::BusTime;
using Stop = model::Periods::Listener::Stop;

// The trace's times are whole ns: a high time within 1 ns of a rule's end
// is at it (3378 counts at 27.024 MHz are 2500 us, give or take rounding).
constexpr double TOLERANCE_US = 0.001;
// A range's oscillators put a stop in one of many periods, each begun on
// the counts then: the pieces of the range judged at a stop, at most.
constexpr double MAX_PIECES_AT_A_STOP = 65536;

// What the pin is high for: with INVRT set, the rest of the period
// (MODE2, 7.3.2).
unsigned pin_counts(unsigned counts, bool inverted) { return inverted ? PCA9685_COUNTS - counts : counts; }

// Which judges have periods to run (a mask of their places), so that an
// idle chip costs nothing an event.
struct Moment {
    std::uint64_t active = 0;
};

// A channel's counts since they last changed.
struct Stretch {
    BusTime from = 0;
    model::Channel state{};
    bool inverted = false;
};

// One chip as its rules see it.
struct Chip {
    std::uint8_t address = 0;
    const model::Pca9685 *device = nullptr;
    const model::Periods *first = nullptr;  // the first clock's periods
    // The counter's run as a range sees it, between its ends.
    struct {
        bool on = false;
        BusTime since = 0;
        double shortest = 0, longest = 0;  // ns, at the fastest and slowest oscillator
        double clock_ns = 0;               // 4096 * (PRE_SCALE + 1) * 1e9: an oscillator times its period
    } span;

    // Strictly between the range's ends' periods.
    bool inside(double period) const
    {
        return period < span.longest * (1 - 1e-12) && period > span.shortest * (1 + 1e-12);
    }
    // One period of `counts`, the k-th at the oscillator whose period is
    // `period`, between the range's ends.
    Break between_break(unsigned n, unsigned counts, double period, double k, double excess) const
    {
        Break b;
        b.channel = static_cast<int>(n);
        b.at = b.last = span.since + static_cast<BusTime>(k * period);
        b.periods = 1;
        b.counts = counts;
        b.high_us = high_us(counts, period);
        b.frequency_hz = 1e9 / period;
        b.oscillator_hz = span.clock_ns / period;
        b.excess = excess;
        return b;
    }
};

// What a run of periods of `counts` on `channel` is.
Break period_break(const model::Run &r, int channel, unsigned counts)
{
    Break b;
    b.channel = channel;
    b.counts = counts;
    b.periods = r.count;
    b.at = static_cast<BusTime>(r.clock.start(r.first));
    b.last = static_cast<BusTime>(r.clock.start(r.first + r.count - 1));
    b.high_us = high_us(counts, r.clock.period_ns);
    b.frequency_hz = r.clock.frequency_hz();
    b.oscillator_hz = r.clock_hz;
    return b;
}

// One rule judging one chip: told of each clock's periods (a clock a
// place), and on a range, of the chip's counts between its ends. Each rule
// keeps its own state.
class RuleJudge {
public:
    RuleJudge(const Rule &rule, Tally &tally, const Chip &chip, std::size_t clocks)
        : rule_(rule), tally_(tally), chip_(chip), open_(clocks)
    {
    }
    virtual ~RuleJudge() = default;

    virtual void started(std::size_t /*clock*/, const model::PeriodClock & /*c*/, double /*clock_hz*/) {}
    virtual void periods(std::size_t /*clock*/, const model::Run & /*r*/) {}
    virtual void stopped(std::size_t clock, const Stop & /*s*/) { close_all(clock); }
    virtual void torn(std::size_t /*clock*/, BusTime /*at*/, unsigned /*n*/, unsigned /*before*/) {}
    virtual void whole(std::size_t /*clock*/, BusTime /*at*/, unsigned /*n*/, unsigned /*asked*/) {}
    // Between a range's ends: a channel's counts stood from s.from to
    // `to`; the counter stops at `at` with the counts standing as given.
    virtual void stood(unsigned /*n*/, const Stretch & /*s*/, BusTime /*to*/) {}
    virtual void span_stopped(BusTime /*at*/, const std::array<Stretch, 16> & /*standing*/) {}
    virtual void finish(BusTime /*end*/)
    {
        for (std::size_t c = 0; c < open_.size(); ++c)
            close_all(c);
    }

protected:
    std::size_t record(const Break &given)
    {
        Break b = given;
        b.chip = chip_.address;
        tally_.broke += rule_.kind == Kind::End ? 1 : b.periods;
        if (!tally_.worst || b.excess > tally_.worst->excess)
            tally_.worst = b;
        tally_.breaks.push_back(b);
        return tally_.breaks.size() - 1;
    }
    // A run of breaking periods goes on while each batch follows the last
    // on the same counts; per clock, per channel (the counter first).
    void extend(std::size_t clock, int channel, std::uint64_t first, const Break &b)
    {
        auto &o = open_[clock][static_cast<std::size_t>(channel + 1)];
        if (o && o->second == first && o->first.counts == b.counts && o->first.frequency_hz == b.frequency_hz) {
            o->first.last = b.last;
            o->first.periods += b.periods;
            o->second = first + b.periods;
            return;
        }
        close(clock, channel);
        o = {b, first + b.periods};
    }
    void close(std::size_t clock, int channel)
    {
        auto &o = open_[clock][static_cast<std::size_t>(channel + 1)];
        if (o)
            record(o->first);
        o.reset();
    }
    void close_all(std::size_t clock)
    {
        for (int n = -1; n < static_cast<int>(PCA9685_CHANNELS); ++n)
            close(clock, n);
    }

    const Rule &rule_;
    Tally &tally_;
    const Chip &chip_;

private:
    std::vector<std::array<std::optional<std::pair<Break, std::uint64_t>>, 17>> open_;
};

// --servo: each period's high time on the pin.
class ServoJudge : public RuleJudge {
public:
    using RuleJudge::RuleJudge;

    void periods(std::size_t clock, const model::Run &r) override
    {
        const bool inv = r.chip.inverted();
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            if (!rule_.channels[n])
                continue;
            tally_.checked += r.count;
            // No pulse at all (full-off, or as many counts off as on)
            // leaves a servo where it is.
            const unsigned counts = pin_counts(r.counts[n].high_counts, inv);
            const double us = high_us(counts, r.clock.period_ns);
            if (counts && outside(us)) {
                Break b = period_break(r, static_cast<int>(n), counts);
                b.excess = beyond(us);
                extend(clock, static_cast<int>(n), r.first, b);
            } else {
                close(clock, static_cast<int>(n));
            }
            if (r.before)
                across(r, n, inv);
        }
    }

    // A pulse the last period began on other counts runs on into the
    // first of these, and where it meets this period's own it is one
    // pulse on the pin, as long as both.
    void across(const model::Run &r, unsigned n, bool inv)
    {
        const model::Channel &was = (*r.before)[n], &now = r.counts[n];
        if (was.on == now.on && was.off == now.off)
            return;
        for (const model::Span &s : model::pin_spans(&was, now, inv)) {
            if (s.from >= 0 || s.to <= 0 || s.level())
                continue;
            const auto counts = static_cast<unsigned>(s.to - s.from);
            if (counts == pin_counts(was.high_counts, inv) || counts == pin_counts(now.high_counts, inv))
                return;
            const double us = high_us(counts, r.clock.period_ns);
            if (outside(us)) {
                Break b = period_break(r, static_cast<int>(n), counts);
                b.periods = 1;
                b.last = b.at;
                b.excess = beyond(us);
                record(b);
            }
        }
    }

    // Counts that stood for less than the longest period may run on a
    // period no end runs: the longest such period makes the pulse longest,
    // the shortest shortest. An end that runs a period on them judged them
    // there.
    void stood(unsigned n, const Stretch &s, BusTime to) override
    {
        const auto &span = chip_.span;
        const unsigned counts = pin_counts(s.state.high_counts, s.inverted);
        if (!rule_.channels[n] || to <= s.from || static_cast<double>(to - s.from) >= span.longest || !counts)
            return;
        const auto c = caught(static_cast<double>(s.from - span.since), static_cast<double>(to - span.since),
                              span.shortest, span.longest);
        if (!c)
            return;
        const double longest_us = high_us(counts, c->longest), shortest_us = high_us(counts, c->shortest);
        if (chip_.inside(c->longest) && longest_us > rule_.range.max + TOLERANCE_US)
            record(chip_.between_break(n, counts, c->longest, c->k_longest, beyond(longest_us)));
        if (chip_.inside(c->shortest) && shortest_us < rule_.range.min - TOLERANCE_US)
            record(chip_.between_break(n, counts, c->shortest, c->k_shortest, beyond(shortest_us)));
    }

private:
    // A high time past the rule's range, and how far.
    bool outside(double us) const
    {
        return us > rule_.range.max + TOLERANCE_US || us < rule_.range.min - TOLERANCE_US;
    }
    double beyond(double us) const { return std::max(us - rule_.range.max, rule_.range.min - us); }
};

// --frequency: the counter's, each period.
class FrequencyJudge : public RuleJudge {
public:
    using RuleJudge::RuleJudge;

    void periods(std::size_t clock, const model::Run &r) override
    {
        tally_.checked += r.count;
        const double f = r.clock.frequency_hz(), slack = f * 1e-12;
        if (f > rule_.range.max + slack || f < rule_.range.min - slack) {
            Break b = period_break(r, -1, 0);
            b.excess = std::max(f - rule_.range.max, rule_.range.min - f);
            extend(clock, -1, r.first, b);
        } else {
            close(clock, -1);
        }
    }
};

// --no-half-written: no period begins while a channel's count is torn
// (one of its bytes taken, the other not yet) on high counts it ran
// neither before nor after. Which it was on the way to is known when the
// other byte comes; one that never comes leaves the count torn.
class TornJudge : public RuleJudge {
public:
    TornJudge(const Rule &rule, Tally &tally, const Chip &chip, std::size_t clocks)
        : RuleJudge(rule, tally, chip, clocks), windows_(clocks + 1)
    {
    }

    void periods(std::size_t clock, const model::Run &r) override
    {
        tally_.checked += r.count * PCA9685_CHANNELS;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            Window &w = windows_[clock][n];
            const unsigned counts = r.counts[n].high_counts;
            if (!w.open || counts == w.before)
                continue;
            // Consecutive periods on the same counts are one break.
            if (!w.held.empty() && w.next == r.first && w.held.back().counts == counts) {
                w.held.back().last = static_cast<BusTime>(r.clock.start(r.first + r.count - 1));
                w.held.back().periods += r.count;
            } else {
                w.held.push_back(period_break(r, static_cast<int>(n), counts));
            }
            w.next = r.first + r.count;
        }
    }
    void torn(std::size_t clock, BusTime, unsigned n, unsigned before) override
    {
        windows_[clock][n] = {true, before, {}, 0};
        // The range's own, once.
        if (clock == 0)
            windows_.back()[n] = {true, before, {}, 0};
    }
    void whole(std::size_t clock, BusTime, unsigned n, unsigned asked) override
    {
        settle(windows_[clock][n], asked, false);
        if (clock == 0)
            settle(windows_.back()[n], asked, false);
    }
    // Between the range's ends: a torn count that stood for less than a
    // period reaches the pin at some oscillator inside the range.
    void stood(unsigned n, const Stretch &s, BusTime to) override
    {
        Window &w = windows_.back()[n];
        const auto &span = chip_.span;
        const unsigned counts = s.state.high_counts;
        if (!w.open || counts == w.before || to <= s.from)
            return;
        const auto c = caught(static_cast<double>(std::max(s.from, span.since) - span.since),
                              static_cast<double>(to - span.since), span.shortest, span.longest);
        // Caught at an end, the end's clock has it.
        if (!c || !chip_.inside(c->longest) || !chip_.inside(c->shortest))
            return;
        w.held.push_back(chip_.between_break(n, counts, c->longest, c->k_longest, 0));
    }
    void finish(BusTime) override
    {
        for (auto &clock : windows_)
            for (Window &w : clock)
                if (w.open)
                    settle(w, 0, true);
    }

private:
    struct Window {
        bool open = false;
        unsigned before = 0;      // the high counts it ran before
        std::vector<Break> held;  // the periods on other counts, to be judged at its end
        std::uint64_t next = 0;   // the period after the last held
    };
    void settle(Window &w, unsigned asked, bool left)
    {
        for (Break &b : w.held) {
            if (!left && b.counts == asked)
                continue;
            const unsigned to = left ? w.before : asked;
            b.asked = to;
            b.left = left;
            b.excess = high_us(b.counts > to ? b.counts - to : to - b.counts, 1e9 / b.frequency_hz);
            record(b);
        }
        w = {};
    }
    // Per clock, then the range's between its ends: per channel.
    std::vector<std::array<Window, 16>> windows_;
};

// --no-cut: no pulse on the pin when the counter stops.
class CutJudge : public RuleJudge {
public:
    using RuleJudge::RuleJudge;

    void started(std::size_t clock, const model::PeriodClock &, double) override
    {
        if (clock != 0)
            return;
        // The chip was put to sleep to write PRE_SCALE (7.3.5): the pulses
        // that sleep cut were cut for the new frequency.
        const unsigned prescale = chip_.device->prescale();
        if (prescale_ && prescale != prescale_)
            for (std::size_t i : last_cuts_)
                if (tally_.breaks[i].cause == "SLEEP")
                    relabel(i, "SLEEP, to change the prescale");
        prescale_ = prescale;
        last_cuts_.clear();
    }

    void stopped(std::size_t clock, const Stop &s) override
    {
        if (clock == 0) {
            why_ = s.why;
            inverted_ = s.inverted;
        }
        // Set full-off, every pulse ends as its counts say.
        if (!s.any || s.why == model::StopCause::AllFullOff)
            return;
        const char *cause = model::stop_cause_text(s.why);
        const double period_ns = s.clock.period_ns;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            const model::Channel &c = s.counts[n];
            if (c.high_counts > 0 && c.high_counts < PCA9685_COUNTS)
                ++tally_.checked;
            const auto cut = model::cut_at(s.before ? &(*s.before)[n] : nullptr, c, s.inverted, s.x);
            if (!cut)
                continue;
            Break b;
            b.channel = static_cast<int>(n);
            b.at = b.last = s.at;
            b.periods = 1;
            b.counts = cut->ran;
            b.high_us = high_us(cut->ran, period_ns);
            b.frequency_hz = 1e9 / period_ns;
            b.oscillator_hz = s.clock_hz;
            b.asked = cut->width;
            b.cause = cause;
            b.excess = high_us(cut->width - cut->ran, period_ns);
            last_cuts_.push_back(record(b));
        }
    }

    // Between the range's ends, the counter stops at a phase of the period
    // that depends on the oscillator, and the period it stops in began on
    // whatever counts stood then: every oscillator inside the range is
    // judged, through each count its period could begin on.
    void stood(unsigned n, const Stretch &s, BusTime to) override
    {
        auto &h = history_[n];
        h.push_back({s, to});
        // Only the last two periods before a stop can matter.
        const double keep = 2 * chip_.span.longest + 1;
        std::size_t old = 0;
        while (old < h.size() && static_cast<double>(to - h[old].second) > keep)
            ++old;
        h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(old));
    }
    void span_stopped(BusTime at, const std::array<Stretch, 16> &standing) override
    {
        if (why_ == model::StopCause::AllFullOff)
            return;
        const char *cause = model::stop_cause_text(why_);
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            if (cut_at_an_end(n))
                continue;
            const auto most = worst_between(at, n, standing[n]);
            if (!most)
                continue;
            Break b = chip_.between_break(n, most->ran, most->period, 0, 0);
            b.at = b.last = at;
            b.asked = most->width;
            b.cause = cause;
            b.excess = high_us(most->width - most->ran, most->period);
            last_cuts_.push_back(record(b));
        }
    }
private:
    struct Worst {
        unsigned ran, width;
        double period;
    };

    // The counts channel n held at `t`, and whether the run had begun.
    const model::Channel *state_at(unsigned n, const Stretch &standing, double t) const
    {
        if (t < static_cast<double>(chip_.span.since))
            return nullptr;
        if (t >= static_cast<double>(standing.from))
            return &standing.state;
        // The history is in time order: the last stretch begun by t.
        const auto &h = history_[n];
        const auto after = std::upper_bound(h.begin(), h.end(), t, [](double time, const auto &stood) {
            return time < static_cast<double>(stood.first.from);
        });
        if (after == h.begin())
            return h.empty() ? &standing.state : &h.front().first.state;
        return &std::prev(after)->first.state;
    }

    // The stop is t after the run began. At a period P, the period it
    // falls in is the k-th, k = floor(t / P), and began at since + k P on
    // the counts then, after one on the counts P before that. For each k,
    // the P that give it are cut where those two times pass a change of the
    // counts; on each piece the phase runs monotonically over a span, and
    // the pulse most cut is the one whose first count has just run.
    std::optional<Worst> worst_between(BusTime at, unsigned n, const Stretch &standing) const
    {
        const auto &span = chip_.span;
        const double t = static_cast<double>(at - span.since), counts = PCA9685_COUNTS;
        std::vector<double> changes;  // since the run began
        for (const auto &[s, to] : history_[n])
            if (s.from > span.since)
                changes.push_back(static_cast<double>(s.from - span.since));
        if (standing.from > span.since)
            changes.push_back(static_cast<double>(standing.from - span.since));
        std::optional<Worst> most;
        const double k_lo = std::floor(t / span.longest), k_hi = std::floor(t / span.shortest);
        // Long after the counter started, each k's oscillators run the stop
        // over every phase, and the k are many: a spread of them does, the
        // fewer the more the counts changed lately.
        const double pieces = (k_hi - k_lo + 1) * (static_cast<double>(changes.size()) + 1);
        const double step = std::max(1.0, std::floor(pieces / MAX_PIECES_AT_A_STOP));
        std::vector<double> cuts;
        for (double k = k_lo; k <= k_hi; k += step) {
            const double p_lo = std::max(span.shortest, t / (k + 1)), p_hi = k > 0 ? std::min(span.longest, t / k)
                                                                                  : span.longest;
            if (p_lo >= p_hi)
                continue;
            cuts.assign({p_lo, p_hi});
            for (double c : changes)
                for (double j : {k, k - 1})
                    if (j > 0 && c / j > p_lo && c / j < p_hi)
                        cuts.push_back(c / j);
            std::sort(cuts.begin(), cuts.end());
            for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                const double a = cuts[i], b = cuts[i + 1];
                if (b <= a)
                    continue;
                const double mid = (a + b) / 2, start = static_cast<double>(span.since) + k * mid;
                const model::Channel *now = state_at(n, standing, start);
                const model::Channel *before = k >= 1 ? state_at(n, standing, start - mid) : nullptr;
                if (!now)
                    continue;
                // The phase, in counts, as P runs from b down to a.
                const double x_lo = std::max(0.0, (t / b - k) * counts), x_hi = std::min(counts, (t / a - k) * counts);
                for (const model::Span &s : model::pin_spans(before, *now, inverted_)) {
                    if (s.level())
                        continue;
                    const double x = std::max(std::ceil(x_lo), static_cast<double>(s.from + 1));
                    if (x >= static_cast<double>(s.to) || x > x_hi)
                        continue;
                    const double period = std::clamp(t / (k + x / counts), a, b);
                    if (!chip_.inside(period))
                        continue;
                    const auto ran = static_cast<unsigned>(x - static_cast<double>(s.from));
                    if (!most || ran < most->ran)
                        most = Worst{ran, static_cast<unsigned>(s.to - s.from), period};
                }
            }
        }
        return most;
    }

    bool cut_at_an_end(unsigned n) const
    {
        for (std::size_t i : last_cuts_)
            if (tally_.breaks[i].channel == static_cast<int>(n))
                return true;
        return false;
    }
    void relabel(std::size_t i, const char *cause)
    {
        Break &b = tally_.breaks[i];
        const bool worst = tally_.worst && tally_.worst->at == b.at && tally_.worst->chip == b.chip &&
                           tally_.worst->channel == b.channel && tally_.worst->oscillator_hz == b.oscillator_hz;
        b.cause = cause;
        if (worst)
            tally_.worst = b;
    }

    std::array<std::vector<std::pair<Stretch, BusTime>>, 16> history_;  // counts that stood lately, and until when
    std::vector<std::size_t> last_cuts_;  // the last stop's cuts, as breaks
    unsigned prescale_ = 0;               // as the counter last started
    model::StopCause why_ = model::StopCause::AllFullOff;  // the last stop's, at the first clock,
    bool inverted_ = false;                                 // and INVRT in its last period
};

// --end: the state at the trace's end.
class EndJudge : public RuleJudge {
public:
    using RuleJudge::RuleJudge;
    void finish(BusTime end) override
    {
        const model::Periods &p = *chip_.first;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            if (!rule_.channels[n])
                continue;
            ++tally_.checked;
            const unsigned counts = p.running() ? chip_.device->channel(n).high_counts : 0;
            if (!rule_.off || counts == 0)
                continue;
            Break b;
            b.channel = static_cast<int>(n);
            b.counts = counts;
            b.high_us = high_us(counts, p.clock().period_ns);
            b.frequency_hz = p.clock().frequency_hz();
            b.oscillator_hz = p.clock_hz();
            b.at = b.last = end;
            b.excess = b.high_us;
            record(b);
        }
    }
};

std::unique_ptr<RuleJudge> rule_judge(const Rule &rule, Tally &tally, const Chip &chip, std::size_t clocks)
{
    switch (rule.kind) {
    case Kind::Servo: return std::make_unique<ServoJudge>(rule, tally, chip, clocks);
    case Kind::Frequency: return std::make_unique<FrequencyJudge>(rule, tally, chip, clocks);
    case Kind::NoHalfWritten: return std::make_unique<TornJudge>(rule, tally, chip, clocks);
    case Kind::NoCut: return std::make_unique<CutJudge>(rule, tally, chip, clocks);
    case Kind::End: return std::make_unique<EndJudge>(rule, tally, chip, clocks);
    }
    return nullptr;
}

// One chip: the replay's events to the periods at each oscillator judged,
// each clock's periods to every rule, and on a range, the counts that stood
// between its ends.
class ChipJudge : public model::Replay::Listener {
public:
    // Chip `place` of the trace: at its own oscillator, or at both ends of
    // the range given for it or for every chip.
    ChipJudge(const Rules &rules, Verdict &v, std::size_t place, Moment &moment, unsigned bit)
        : v_(v), place_(place), moment_(moment), bit_(std::uint64_t{1} << bit)
    {
        const model::ChipSpec &spec = v.header.chips[place];
        std::optional<Range> range = rules.oscillator;
        for (const auto &[address, r] : rules.chip_oscillators)
            if (address == spec.address)
                range = r;
        std::vector<double> oscillators;
        if (range) {
            oscillators.push_back(range->min);
            if (range->max != range->min)
                oscillators.push_back(range->max);
        } else {
            oscillators.push_back(spec.oscillator_hz);
        }
        for (std::size_t i = 0; i < oscillators.size(); ++i) {
            fans_.push_back(std::make_unique<Fan>(*this, i));
            // An external clock is the trace's: one clock runs it.
            clocks_.push_back(std::make_unique<model::Periods>(*fans_.back(), oscillators[i], i == 0));
        }
        chip_.address = spec.address;
        chip_.first = clocks_.front().get();
        v_.chips.push_back({spec, oscillators});
        v_.tallies.resize(rules.rules.size());
        for (std::size_t r = 0; r < rules.rules.size(); ++r)
            rules_.push_back(rule_judge(rules.rules[r], v_.tallies[r], chip_, clocks_.size()));
    }
    void attach(const model::Replay &replay)
    {
        chip_.device = &replay.device(place_);
        for (auto &c : clocks_)
            c->attach(*chip_.device);
    }

    // Every period that starts before the event's first byte (a
    // transfer's start on the wire), on the chip as it was; those after
    // run up to each write the chip takes (changing()), and the rest after
    // the event on what it left.
    void before(BusTime settled)
    {
        for (auto &c : clocks_)
            c->run_to(settled);
    }
    void changing(BusTime at) override
    {
        for (auto &c : clocks_)
            c->changing(at);
    }
    void resetting(BusTime at) override
    {
        for (auto &c : clocks_)
            c->resetting(at);
    }

    void counter(BusTime at, bool running, double period_ns) override
    {
        if (running)
            moment_.active |= bit_;
        else
            moment_.active &= ~bit_;
        for (auto &c : clocks_)
            c->counter(at, running, period_ns);
        if (!running) {
            if (chip_.span.on) {
                for (auto &r : rules_)
                    r->span_stopped(at, stretches_);
                for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                    close_stretch(n, at);
                chip_.span.on = false;
            }
            return;
        }
        // Between the range's ends, with the internal oscillator.
        const bool external = chip_.device->mode1() & MODE1_EXTCLK;
        auto &span = chip_.span;
        span.on = clocks_.size() > 1 && !external && clocks_.front()->running() && clocks_.back()->running();
        span.since = at;
        span.longest = clocks_.front()->clock().period_ns;
        span.shortest = clocks_.back()->clock().period_ns;
        span.clock_ns = PCA9685_COUNTS * (chip_.device->prescale() + 1.0) * 1e9;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            stretches_[n] = {at, chip_.device->channel(n), chip_.device->inverted()};
    }

    void output(BusTime at, unsigned n, unsigned, double) override
    {
        if (chip_.span.on)
            close_stretch(n, at);
    }
    void torn(BusTime at, unsigned n, unsigned before) override
    {
        for (auto &c : clocks_)
            c->torn(at, n, before);
    }
    void whole(BusTime at, unsigned n, unsigned asked) override
    {
        for (auto &c : clocks_)
            c->whole(at, n, asked);
    }

    // After the event: a channel whose counts changed other than in its
    // high time (its phase) starts a stretch too.
    void after(const model::trace::Event &e)
    {
        if (!chip_.span.on)
            return;
        const bool inv = chip_.device->inverted();
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            const model::Channel c = chip_.device->channel(n);
            if (c.on != stretches_[n].state.on || c.off != stretches_[n].state.off || inv != stretches_[n].inverted)
                close_stretch(n, e.at);
        }
    }

    void finish(model::Replay &replay, BusTime end)
    {
        replay.advance(end);
        if (chip_.span.on)
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                close_stretch(n, end);
        for (auto &c : clocks_)
            c->run_to(end);
        for (auto &r : rules_)
            r->finish(end);
    }

private:
    // A clock's periods to every rule, named by the clock's place.
    struct Fan : model::Periods::Listener {
        Fan(ChipJudge &j, std::size_t clock) : judge(j), clock(clock) {}
        void started(const model::PeriodClock &c, double hz) override
        {
            for (auto &r : judge.rules_)
                r->started(clock, c, hz);
        }
        void periods(const model::Run &run) override
        {
            judge.v_.periods += run.count;
            if (!std::isfinite(run.clock.period_ns))
                return;
            for (auto &r : judge.rules_)
                r->periods(clock, run);
        }
        void stopped(const Stop &s) override
        {
            for (auto &r : judge.rules_)
                r->stopped(clock, s);
        }
        void torn(BusTime at, unsigned n, unsigned before) override
        {
            for (auto &r : judge.rules_)
                r->torn(clock, at, n, before);
        }
        void whole(BusTime at, unsigned n, unsigned asked) override
        {
            for (auto &r : judge.rules_)
                r->whole(clock, at, n, asked);
        }
        ChipJudge &judge;
        std::size_t clock;
    };

    void close_stretch(unsigned n, BusTime to)
    {
        for (auto &r : rules_)
            r->stood(n, stretches_[n], to);
        stretches_[n] = {to, chip_.device->channel(n), chip_.device->inverted()};
    }

    Verdict &v_;
    std::size_t place_;  // the chip's in the trace's header
    Moment &moment_;
    std::uint64_t bit_;
    Chip chip_;
    std::vector<std::unique_ptr<Fan>> fans_;
    std::vector<std::unique_ptr<model::Periods>> clocks_;
    std::vector<std::unique_ptr<RuleJudge>> rules_;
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
    std::vector<std::unique_ptr<ChipJudge>> judges;
    std::vector<model::Replay::Listener *> listeners(chosen.size(), nullptr);
    Moment moment;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) {
            judges.push_back(std::make_unique<ChipJudge>(rules, v, i, moment, static_cast<unsigned>(judges.size())));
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
        const BusTime settled = e.kind == model::trace::Kind::Transfer ? e.at - model::trace::on_wire(e, timing) : e.at;
        each_active([&](ChipJudge &j) { j.before(settled); });
        replay.step(e);
        each_active([&](ChipJudge &j) { j.after(e); });
        end = e.at;
    }
    for (const auto &j : judges)
        j->finish(replay, end);
    v.end = end;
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
