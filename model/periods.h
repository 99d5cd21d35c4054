// The PWM periods a replayed chip runs, once for every reader: the
// waveform export and the check take them from here, so that each choice
// the datasheet leaves to the model is made in one place.
//
// - The counter counts 4096 ticks of the prescaled clock and starts again
//   (7.3.5); it starts from 0 when the outputs start, so period k begins
//   at since + k * period.
// - A period runs on the counts the chip holds as it begins: a write
//   during a period shows from the next one, as the datasheet's update
//   examples have it (7.3.3, Figure 10).
// - The output goes high at the LEDn_ON count and low at the LEDn_OFF
//   count. Where ON is past OFF the pulse runs on past the period's end to
//   the OFF count of the next period, on the counts it began with.
// - Full-on turns the output on at the LEDn_ON count ("the turning ON of
//   the LED is delayed by the amount in the LEDn_ON registers") and keeps
//   it on; full-off (which wins) and as many counts on as off run no pulse.
// - With INVRT (MODE2, 7.3.2) the pin is the output inverted; like the
//   counts, INVRT is taken as a period begins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/device.h"
#include "model/replay.h"
#include "pca9685/registers.h"

namespace model {

// The periods of one run of the counter.
struct PeriodClock {
    BusTime since = 0;
    double period_ns = 0;  // infinite: a clock so slow that the first period never ends

    double start(std::uint64_t k) const
    {
        return static_cast<double>(since) + (k ? static_cast<double>(k) * period_ns : 0.0);
    }
    // The periods begun before t.
    std::uint64_t begun_before(BusTime t) const;
    // The period `at` falls in.
    std::uint64_t period_at(BusTime at) const;
    double frequency_hz() const { return 1e9 / period_ns; }
};

// One channel's output over one period, in counts from its start: high
// over [0, carried), the last period's pulse running on past its end, and
// over [rise, fall), this period's own.
struct Pulse {
    unsigned carried = 0;
    unsigned rise = PCA9685_COUNTS, fall = PCA9685_COUNTS;
    bool high(unsigned x) const { return x < carried || (x >= rise && x < fall); }
};
// A period on these counts, after one whose pulse runs `carried` counts
// into it.
Pulse pulse_of(const Channel &c, unsigned carried);
// How far a period on these counts runs its pulse into the next: to the
// OFF count where ON is past it, the whole period with full-on.
unsigned carried_into_next(const Channel &c);

// The spans the pin is high over the period on `counts`, the one before it
// on `*before` (null: none, the run's first period) and the next on the
// same counts, in counts from the period's start: within [-4096, 8192).
struct Span {
    int from, to;  // counts, within [-4096, 8192)
    // High from the period before's start or on past the next's end: a
    // level, not a pulse.
    bool level() const { return from <= -static_cast<int>(PCA9685_COUNTS) || to >= 2 * static_cast<int>(PCA9685_COUNTS); }
};
std::vector<Span> pin_spans(const Channel *before, const Channel &counts, bool inverted);

// A pulse on the pin when the counter stops `x` counts into a period on
// `counts`, after one on `*before` (null: the run's first period): how
// many counts of it have run and how many it was to run. Nothing where the
// pin is low, where no count of a pulse has run, and where the pin is a
// level rather than a pulse (high over a whole period: full-on, or
// full-off with INVRT).
struct Cut {
    unsigned ran;
    unsigned width;
};
std::optional<Cut> cut_at(const Channel *before, const Channel &counts, bool inverted, unsigned x);

// Why the counter stops: every output set full-off (the pulses end as
// their counts say: "the prescale counter and all associated PWM cycle
// timing logic are disabled", LEDn_OFF_H bit 4), or SLEEP (7.3.1), the
// software reset (7.6), or EXTCLK with no clock on the pin, which stop it
// wherever it is.
enum class StopCause { AllFullOff, Sleep, SoftwareReset, NoClock };
const char *stop_cause_text(StopCause why);

// A run of periods, all begun on the chip's counts now: periods [first,
// first + count) of the clock's run. The first carries `carried` from the
// period before it, each after it what one of these carries.
struct Run {
    const PeriodClock &clock;
    double clock_hz;  // the counter's: the oscillator, or EXTCLK's
    std::uint64_t first, count;
    const std::array<Channel, 16> &counts;  // each channel's, as the chip has them
    const std::array<Channel, 16> *before;  // the period's before the first; null: the run's first
    const std::array<unsigned, 16> &carried;
    const Pca9685 &chip;
};

// The periods of one chip at one oscillator, run from the replay's events.
// A reader listens to it in place of the replay.
class Periods : public Replay::Listener {
public:
    struct Listener {
        virtual ~Listener() = default;
        // The counter started: periods from clock.since.
        virtual void started(const PeriodClock & /*clock*/, double /*clock_hz*/) {}
        virtual void periods(const Run & /*run*/) {}
        // The counter stopped at `at`, for `why`, `x` counts into the last
        // period begun (if any was) of `clock`, which ran on `counts` after
        // one on `before` (null: it was the run's first), with INVRT as it
        // began.
        struct Stop {
            BusTime at;
            StopCause why;
            const PeriodClock &clock;
            double clock_hz;
            bool any;
            unsigned x;
            double ends;  // where the last period begun would end
            const std::array<Channel, 16> *before;
            const std::array<Channel, 16> &counts;
            bool inverted;
        };
        virtual void stopped(const Stop & /*stop*/) {}
        // The replay's, passed on once the periods before `at` have run.
        virtual void output(BusTime /*at*/, unsigned /*channel*/, unsigned /*high_counts*/) {}
        virtual void torn(BusTime /*at*/, unsigned /*channel*/, unsigned /*before*/) {}
        virtual void whole(BusTime /*at*/, unsigned /*channel*/, unsigned /*asked*/) {}
    };

    // At `oscillator_hz`, or at the trace's own with 0. An external clock
    // (EXTCLK) is the trace's at any oscillator, and runs only the periods
    // of the instance that says `runs_extclk`.
    explicit Periods(Listener &l, double oscillator_hz = 0, bool runs_extclk = true)
        : listener_(l), oscillator_hz_(oscillator_hz), runs_extclk_(runs_extclk)
    {
    }
    void attach(const Pca9685 &chip) { chip_ = &chip; }

    // Every period begun before t, on the chip's counts now.
    void run_to(BusTime t);
    bool running() const { return running_; }
    const PeriodClock &clock() const { return clock_; }
    double clock_hz() const { return clock_hz_; }

    void counter(BusTime at, bool running, double period_ns) override;
    void output(BusTime at, unsigned channel, unsigned high_counts, double) override;
    void changing(BusTime at) override { run_to(at); }
    void resetting(BusTime at) override { reset_at_ = at; }
    void torn(BusTime at, unsigned channel, unsigned before) override;
    void whole(BusTime at, unsigned channel, unsigned asked) override;

private:
    Listener &listener_;
    double oscillator_hz_;
    bool runs_extclk_;
    const Pca9685 *chip_ = nullptr;
    BusTime reset_at_ = -1;  // the last software reset
    bool running_ = false;
    PeriodClock clock_;
    double clock_hz_ = 0;
    std::uint64_t next_ = 0;                    // the next period's number
    double next_start_ = 0;                     // and its start, less a ns for the first
    std::array<unsigned, 16> carried_{};  // into the next period
    std::array<Channel, 16> before_{};    // the counts the period before the last ran on
    std::array<Channel, 16> counts_{};    // the counts the last ran on
    bool inverted_ = false;               // and INVRT as it began
};

}  // namespace model
