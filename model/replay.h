// A trace replayed through the device model: the I2C transfers in, byte by
// byte as the chip took them, what its outputs did out. The PWM counter runs
// while the outputs run and some channel is not full-off, and each
// channel's high time changes when the chip takes the write that changed
// it: at the STOP, or at the ACK with OCH set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/bus.h"
#include "model/device.h"
#include "model/trace.h"

namespace model {

class Replay {
public:
    struct Listener {
        virtual ~Listener() = default;
        // The PWM counter starts (with its period) or stops.
        virtual void counter(BusTime /*at*/, bool /*running*/, double /*period_ns*/) {}
        // Channel n's output now runs high for this long each period; 0
        // while the counter is stopped. Every output starts low.
        virtual void output(BusTime /*at*/, unsigned /*channel*/, unsigned /*high_counts*/, double /*high_us*/) {}
        // The chip is about to take a write at `at`: what ran before it ran
        // on the chip as it still is (device()).
        virtual void changing(BusTime /*at*/) {}
        // The chip is reset at `at`, the STOP of a general call with SWRST
        // (7.6): what stops there stops for that.
        virtual void resetting(BusTime /*at*/) {}
        // Channel n's counts are torn from `at`: the chip has taken one
        // byte of its ON or OFF count (through LEDn or ALL_LED) and not
        // the other, so the pin runs a count made of two updates' bytes.
        // Until then it ran `before` high counts.
        virtual void torn(BusTime /*at*/, unsigned /*channel*/, unsigned /*before*/) {}
        // Whole again at `at`: the other byte taken (or the chip reset or
        // replaced), on the `asked` high counts. A channel still torn at
        // the trace's end was left torn.
        virtual void whole(BusTime /*at*/, unsigned /*channel*/, unsigned /*asked*/) {}
    };

    // The chips of the header that have a listener (one a chip, in the
    // header's order; null: a chip not wanted, never modelled). Each chip
    // takes what the bus carried for it alone: a chip's outputs do not
    // depend on its neighbours'.
    Replay(const trace::Header &header, const std::vector<Listener *> &listeners);
    // The header's first chip.
    Replay(const trace::Header &header, Listener &listener);
    ~Replay();
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    // Events in trace order. The bytes of a transfer that a chip
    // acknowledged go through it; a chip the trace found set up replaces
    // the power-on one; everything else only moves the clock.
    void step(const trace::Event &e);
    // The clock moved on to `at` with no traffic.
    void advance(BusTime at);

    // Chip `chip` of the header (one with a listener).
    const Pca9685 &device(std::size_t chip = 0) const;

private:
    struct Chip;
    static std::vector<ChipSpec> wanted(const trace::Header &header, const std::vector<Listener *> &listeners);
    void update_waking(std::size_t i, BusTime at);

    SmbusTiming timing_;
    std::vector<int> wanted_;         // a header chip's among the wanted, -1 for none
    std::vector<bool> found_;         // a header chip's C event came
    std::vector<std::uint8_t> addresses_;  // a header chip's
    Chips chips_;
    std::vector<std::unique_ptr<Chip>> replays_;
    std::uint64_t waking_ = 0;        // chips whose oscillator is coming up: time alone starts them
    std::vector<Message> messages_;   // a transfer's messages, and
    std::vector<std::vector<std::uint8_t>> bytes_;  // their bytes, reused
};

// The PWM periods that start while a channel is torn on a count it ran
// neither before nor after: each such period runs a pulse of the wrong
// length on the pin.
class HalfWrittenPeriods : public Replay::Listener {
public:
    void counter(BusTime at, bool running, double period_ns) override;
    void output(BusTime at, unsigned channel, unsigned high_counts, double high_us) override;
    void torn(BusTime at, unsigned channel, unsigned before) override;
    void whole(BusTime at, unsigned channel, unsigned asked) override;

    std::uint64_t updates = 0;  // torn windows that held such a count while the counter ran
    std::uint64_t periods = 0;  // periods that started on one

private:
    // The counts a torn channel ran since `from`, and the periods begun
    // on each of its counts so far.
    struct Window {
        bool open = false;
        unsigned before = 0, counts = 0;
        BusTime from = 0;
        std::vector<std::pair<unsigned, std::uint64_t>> periods;
    };
    void close_stretch(Window &w, BusTime to);
    std::array<Window, 16> windows_{};
    std::array<unsigned, 16> counts_{};
    bool running_ = false;
    BusTime since_ = 0;
    double period_ns_ = 0;
};

}  // namespace model
