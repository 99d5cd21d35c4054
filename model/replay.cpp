#include "model/replay.h"

#include <algorithm>
#include <cmath>

#include "pca9685/registers.h"

namespace model {

namespace {

// LEDn_ON_L and LEDn_OFF_L; the high byte of each pair follows at reg + 1.
bool is_low_byte(unsigned reg) { return is_led(reg) && !is_led_high_byte(reg); }

}  // namespace

// One chip's outputs as the replay follows them: told of each register
// write as the chip takes it.
struct Replay::Chip : Pca9685::Observer {
    static constexpr unsigned ALL_CHANNELS = 0xFFFF;  // a mask of channels

    Chip(Pca9685 &d, Listener &l) : device(d), listener(l)
    {
        device.observe(this);
        refresh_counts();
    }

    void written(std::uint8_t reg, BusTime at) override;
    void changing(BusTime at) override { listener.changing(at); }
    bool counting(BusTime at) const;
    void refresh_counts();
    void advance(BusTime at);
    // The counter started or stopped (and every output is told), or else
    // the outputs of `channels` changed.
    void settle(BusTime at, unsigned channels);
    void emit_outputs(BusTime at, unsigned channels);
    void restore(const Pca9685::Image &image, BusTime at);
    // The STOP of a transfer that reached the chip.
    void stop(BusTime at);

    Pca9685 &device;
    Listener &listener;
    bool running = false;
    bool stopping = false;              // the chip latching a block at a STOP
    unsigned latched = 0;               // the channels it latched there
    std::array<unsigned, 16> shown{};   // high counts last reported per channel
    std::array<unsigned, 16> counts{};  // high counts as the chip has them

    // A low byte written; its high byte may follow.
    struct LowByte {
        int reg = -1;
        unsigned before = 0, after = 0;
        BusTime at = 0;
    } low;
};

void Replay::Chip::emit_outputs(BusTime at, unsigned channels)
{
    for (unsigned n = 0; channels >> n; ++n) {
        if (!(channels >> n & 1))
            continue;
        const unsigned high = running ? counts[n] : 0;
        if (high != shown[n]) {
            shown[n] = high;
            listener.output(at, n, high, running ? device.high_time_us(n) : 0);
        }
    }
}

// The PWM counter runs while the outputs run and some channel is not
// full-off: "When all LED outputs are configured as 'always OFF', the
// prescale counter and all associated PWM cycle timing logic are disabled"
// (LEDn_OFF_H, bit 4). It starts from 0 when it starts again.
bool Replay::Chip::counting(BusTime at) const
{
    if (device.outputs(at) != Outputs::Running)
        return false;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        if (!device.channel(n).full_off)
            return true;
    return false;
}

void Replay::Chip::advance(BusTime at)
{
    // The oscillator comes up on its own, 500 us after SLEEP clears.
    if (!running && counting(at)) {
        const BusTime up = device.oscillator_up_at();
        const BusTime since = up >= 0 && up < at ? up : at;
        running = true;
        listener.counter(since, true, device.period_us() * 1000);
        emit_outputs(since, ALL_CHANNELS);
    }
}

void Replay::Chip::settle(BusTime at, unsigned channels)
{
    const bool now_running = counting(at);
    if (now_running != running) {
        running = now_running;
        listener.counter(at, running, device.period_us() * 1000);
        channels = ALL_CHANNELS;
    }
    emit_outputs(at, channels);
}

void Replay::Chip::refresh_counts()
{
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        counts[n] = device.channel(n).high_counts;
}

void Replay::Chip::written(std::uint8_t reg, BusTime at)
{
    if (!is_led(reg)) {
        refresh_counts();
        low.reg = -1;
        if (stopping)
            latched = ALL_CHANNELS;
        else
            settle(at, ALL_CHANNELS);
        return;
    }
    const unsigned n = channel_of(reg);
    const unsigned before = counts[n], after = device.channel(n).high_counts;
    counts[n] = after;
    // A low byte taken before its high byte: the count in between is one
    // no update asked for, for as long as it stood.
    if (low.reg >= 0 && reg == low.reg + 1 && at > low.at && low.after != low.before && low.after != after)
        listener.half_written(n, low.at, at, low.after, after);
    if (is_low_byte(reg))
        low = {reg, before, after, at};
    else
        low.reg = -1;
    // A block latched at the STOP shows once it is whole.
    if (stopping)
        latched |= 1u << n;
    else
        settle(at, 1u << n);
}

void Replay::Chip::restore(const Pca9685::Image &image, BusTime at)
{
    device.restore(image);
    refresh_counts();
    low.reg = -1;
    settle(at, ALL_CHANNELS);
    advance(at);
}

void Replay::Chip::stop(BusTime at)
{
    // The channels the STOP latches; a software reset there changes every
    // one at once.
    latched = 0;
    const bool reset = device.reset_at_stop();
    stopping = true;
    device.stop(at);
    stopping = false;
    if (reset) {
        refresh_counts();
        latched = ALL_CHANNELS;
    }
    settle(at, latched);
}

std::vector<ChipSpec> Replay::wanted(const trace::Header &header, const std::vector<Listener *> &listeners)
{
    std::vector<ChipSpec> chips;
    for (std::size_t i = 0; i < header.chips.size() && i < listeners.size(); ++i)
        if (listeners[i])
            chips.push_back(header.chips[i]);
    return chips;
}

Replay::Replay(const trace::Header &header, const std::vector<Listener *> &listeners)
    : timing_(header.scl_hz), wanted_(header.chips.size(), -1), found_(header.chips.size(), false),
      chips_(wanted(header, listeners))
{
    for (const ChipSpec &c : header.chips)
        addresses_.push_back(c.address);
    for (std::size_t i = 0; i < header.chips.size() && i < listeners.size(); ++i)
        if (listeners[i]) {
            wanted_[i] = static_cast<int>(replays_.size());
            replays_.push_back(std::make_unique<Chip>(chips_[replays_.size()], *listeners[i]));
        }
}

namespace {
std::vector<Replay::Listener *> first_only(const trace::Header &header, Replay::Listener &listener)
{
    std::vector<Replay::Listener *> l(header.chips.size(), nullptr);
    if (!l.empty())
        l[0] = &listener;
    return l;
}
}  // namespace

Replay::Replay(const trace::Header &header, Listener &listener) : Replay(header, first_only(header, listener)) {}

Replay::~Replay() = default;

const Pca9685 &Replay::device(std::size_t chip) const
{
    return chips_[static_cast<std::size_t>(wanted_.at(chip))];
}

void Replay::update_waking(std::size_t i, BusTime at)
{
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!replays_[i]->running && chips_[i].outputs(at) == Outputs::OscillatorStarting)
        waking_ |= bit;
    else
        waking_ &= ~bit;
}

void Replay::advance(BusTime at)
{
    for (std::uint64_t w = waking_; w; w &= w - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctzll(w));
        replays_[i]->advance(at);
        update_waking(i, at);
    }
}

void Replay::step(const trace::Event &e)
{
    advance(e.at);
    if (e.kind == trace::Kind::Chip) {
        // The next chip at its address (0: the one chip) that the trace has
        // not yet found.
        std::size_t place = found_.size();
        for (std::size_t i = 0; i < found_.size() && place == found_.size(); ++i)
            if ((!e.chip_address || addresses_[i] == e.chip_address) && !found_[i])
                place = i;
        if (place == found_.size())
            return;
        found_[place] = true;
        if (const int w = wanted_[place]; w >= 0) {
            replays_[static_cast<std::size_t>(w)]->restore(e.chip, e.at);
            chips_.readdress();
            update_waking(static_cast<std::size_t>(w), e.at);
        }
        return;
    }
    if (e.kind != trace::Kind::Transfer || e.result == trace::Result::Lost || replays_.empty())
        return;
    // Only what the chips acknowledged reaches them: a NACK ends the
    // transfer at the byte, or before the message, that nobody answered.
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
    const Clocked c = chips_.clock(timing_, e.at - trace::on_wire(e, timing_), messages_.data(), messages_.size(),
                                   Chips::Unanswered::PassedOver);
    for (std::uint64_t r = c.reached; r; r &= r - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctzll(r));
        replays_[i]->stop(e.at);
        update_waking(i, e.at);
    }
    chips_.readdress_if_moved(c.reached);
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
