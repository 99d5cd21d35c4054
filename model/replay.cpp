#include "model/replay.h"

#include <algorithm>
#include <cmath>

#include "pca9685/registers.h"

namespace model {

namespace {

// LEDn_ON_L and LEDn_OFF_L; the high byte of each pair follows at reg + 1.
bool is_low_byte(unsigned reg) { return is_led(reg) && !is_led_high_byte(reg); }

}  // namespace

Replay::Replay(const trace::Header &header, Listener &listener)
    : address_(header.address), timing_(header.scl_hz), listener_(listener),
      device_(Pca9685::Config{header.oscillator_hz, header.extclk_hz})
{
    device_.observe(this);
    refresh_counts();
}

void Replay::emit_outputs(BusTime at, unsigned channels)
{
    for (unsigned n = 0; channels >> n; ++n) {
        if (!(channels >> n & 1))
            continue;
        const unsigned high = running_ ? counts_[n] : 0;
        if (high != shown_[n]) {
            shown_[n] = high;
            listener_.output(at, n, high, running_ ? device_.high_time_us(n) : 0);
        }
    }
}

// The PWM counter runs while the outputs run and some channel is not
// full-off: "When all LED outputs are configured as 'always OFF', the
// prescale counter and all associated PWM cycle timing logic are disabled"
// (LEDn_OFF_H, bit 4). It starts from 0 when it starts again.
bool Replay::counting(BusTime at) const
{
    if (device_.outputs(at) != Outputs::Running)
        return false;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        if (!device_.channel(n).full_off)
            return true;
    return false;
}

void Replay::advance(BusTime at)
{
    // The oscillator comes up on its own, 500 us after SLEEP clears.
    if (!running_ && counting(at)) {
        const BusTime up = device_.oscillator_up_at();
        const BusTime since = up >= 0 && up < at ? up : at;
        running_ = true;
        listener_.counter(since, true, device_.period_us() * 1000);
        emit_outputs(since, ALL_CHANNELS);
    }
}

void Replay::settle(BusTime at, unsigned channels)
{
    const bool running = counting(at);
    if (running != running_) {
        running_ = running;
        listener_.counter(at, running, device_.period_us() * 1000);
        channels = ALL_CHANNELS;
    }
    emit_outputs(at, channels);
}

void Replay::refresh_counts()
{
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        counts_[n] = device_.channel(n).high_counts;
}

void Replay::written(std::uint8_t reg, BusTime at)
{
    if (!is_led(reg)) {
        refresh_counts();
        low_.reg = -1;
        if (stopping_)
            latched_ = ALL_CHANNELS;
        else
            settle(at, ALL_CHANNELS);
        return;
    }
    const unsigned n = channel_of(reg);
    const unsigned before = counts_[n], after = device_.channel(n).high_counts;
    counts_[n] = after;
    // A low byte taken before its high byte: the count in between is one
    // no update asked for, for as long as it stood.
    if (low_.reg >= 0 && reg == low_.reg + 1 && at > low_.at && low_.after != low_.before && low_.after != after)
        listener_.half_written(n, low_.at, at, low_.after, after);
    if (is_low_byte(reg))
        low_ = {reg, before, after, at};
    else
        low_.reg = -1;
    // A block latched at the STOP shows once it is whole.
    if (stopping_)
        latched_ |= 1u << n;
    else
        settle(at, 1u << n);
}

void Replay::step(const trace::Event &e)
{
    advance(e.at);
    if (e.kind == trace::Kind::Chip) {
        device_.restore(e.chip);
        refresh_counts();
        low_.reg = -1;
        settle(e.at, ALL_CHANNELS);
        advance(e.at);
        return;
    }
    if (e.kind != trace::Kind::Transfer || e.result == trace::Result::Lost)
        return;
    // Only what the chip acknowledged reaches it: a NACK ends the transfer
    // at the byte, or before the message, that nobody answered.
    std::size_t taken = e.result == trace::Result::Ok ? e.wire : e.wire - 1;
    messages_.clear();
    bytes_.resize(std::max(bytes_.size(), e.messages.size()));
    for (std::size_t m = 0; m < e.messages.size() && taken > 0; ++m, --taken) {
        const trace::Message &msg = e.messages[m];
        const std::size_t n = std::min(taken - 1, msg.bytes.size());
        bytes_[m].assign(msg.bytes.begin(), msg.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        messages_.push_back({msg.address, msg.read, bytes_[m].data(), n});
        taken -= n;
    }
    clock_through(device_, address_, timing_, e.at - trace::on_wire(e, timing_), messages_.data(), messages_.size());
    // The channels the STOP latches; a software reset there changes every
    // one at once.
    latched_ = 0;
    const bool reset = device_.reset_at_stop();
    stopping_ = true;
    device_.stop(e.at);
    stopping_ = false;
    if (reset) {
        refresh_counts();
        latched_ = ALL_CHANNELS;
    }
    settle(e.at, latched_);
}

void HalfWrittenPeriods::counter(BusTime at, bool running, double period_ns)
{
    running_ = running && period_ns > 0;
    since_ = at;
    period_ns_ = period_ns;
}

void HalfWrittenPeriods::half_written(unsigned, BusTime from, BusTime to, unsigned, unsigned)
{
    if (!running_)
        return;
    ++updates;
    // Periods start at since + k * period; count those in [from, to).
    const double first = std::max(0.0, std::ceil(static_cast<double>(from - since_) / period_ns_));
    const double end = std::ceil(static_cast<double>(to - since_) / period_ns_);
    if (end > first)
        periods += static_cast<std::uint64_t>(end - first);
}

}  // namespace model
