// A trace replayed through the device model: the I2C transfers in, byte by
// byte as the chip took them, what its outputs did out. The PWM counter runs
// while the outputs run and some channel is not full-off, and each
// channel's high time changes when the chip takes the write that changed
// it: at the STOP, or at the ACK with OCH set.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/bus.h"
#include "model/device.h"
#include "model/trace.h"

namespace model {

class Replay : Pca9685::Observer {
public:
    struct Listener {
        virtual ~Listener() = default;
        // The PWM counter starts (with its period) or stops.
        virtual void counter(BusTime /*at*/, bool /*running*/, double /*period_ns*/) {}
        // Channel n's output now runs high for this long each period; 0
        // while the counter is stopped. Every output starts low.
        virtual void output(BusTime /*at*/, unsigned /*channel*/, unsigned /*high_counts*/, double /*high_us*/) {}
        // From one STOP to the next the channel held the new low byte of a
        // count with its old high byte: a count no update asked for, on its
        // way to the one the update asked for.
        virtual void half_written(unsigned /*channel*/, BusTime /*from*/, BusTime /*to*/, unsigned /*counts*/,
                                  unsigned /*asked*/) {}
    };

    Replay(const trace::Header &header, Listener &listener);
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    // Events in trace order. The bytes of a transfer that the chip
    // acknowledged go through it; a chip the trace found set up replaces
    // the power-on one; everything else only moves the clock.
    void step(const trace::Event &e);
    // The clock moved on to `at` with no traffic.
    void advance(BusTime at);

    const Pca9685 &device() const { return device_; }

private:
    static constexpr unsigned ALL_CHANNELS = 0xFFFF;  // a mask of channels
    void written(std::uint8_t reg, BusTime at) override;
    bool counting(BusTime at) const;
    void refresh_counts();
    // The counter started or stopped (and every output is told), or else
    // the outputs of `channels` changed.
    void settle(BusTime at, unsigned channels);
    void emit_outputs(BusTime at, unsigned channels);

    std::uint8_t address_;
    SmbusTiming timing_;
    Listener &listener_;
    Pca9685 device_;
    bool running_ = false;
    bool stopping_ = false;              // the chip latching a block at a STOP
    unsigned latched_ = 0;               // the channels it latched there
    std::array<unsigned, 16> shown_{};   // high counts last reported per channel
    std::array<unsigned, 16> counts_{};  // high counts as the chip has them
    std::vector<Message> messages_;      // a transfer's messages, and
    std::vector<std::vector<std::uint8_t>> bytes_;  // their bytes, reused

    // A low byte written; its high byte may follow.
    struct LowByte {
        int reg = -1;
        unsigned before = 0, after = 0;
        BusTime at = 0;
    } low_;
};

// The PWM periods that start while a channel is half-written: each such
// period runs a pulse of the wrong length on the pin.
class HalfWrittenPeriods : public Replay::Listener {
public:
    void counter(BusTime at, bool running, double period_ns) override;
    void half_written(unsigned channel, BusTime from, BusTime to, unsigned counts, unsigned asked) override;

    std::uint64_t updates = 0;  // half-written windows while the counter ran
    std::uint64_t periods = 0;  // periods that started in one

private:
    bool running_ = false;
    BusTime since_ = 0;
    double period_ns_ = 0;
};

}  // namespace model
