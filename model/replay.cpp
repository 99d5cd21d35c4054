#include "model/replay.h"

#include <algorithm>
#include <cmath>

#include "model/periods.h"
#include "pca9685/registers.h"

namespace model {

// One chip's outputs as the replay follows them: told of each register
// write as the chip takes it.
struct Replay::Chip : Pca9685::Observer {
    static constexpr unsigned ALL_CHANNELS = 0xFFFF;  // a mask of channels

    Chip(Pca9685 &d, Listener &l) : device(d), listener(l)
    {
        device.observe(this);
        refresh_counts();
        make_whole();
    }

    void written(std::uint8_t reg, BusTime at) override;
    void changing(BusTime at) override;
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

    // Torn counts. Each 12-bit count of a channel (LEDn_ON, LEDn_OFF) is
    // two registers; from the transfer that took one of its bytes to the
    // one that takes the other, the chip holds a count of two updates'
    // bytes. It reaches the pin while the channel is neither full-on nor
    // full-off (which ignore the counts, 7.3.3) and differs from the count
    // before the first byte. The writes of one moment (a STOP, an ACK) are
    // taken together: a count whose two bytes come at once is never torn.
    void take_byte(unsigned n, unsigned offset, const Channel &now);
    void resolve(unsigned n);  // the bytes of the moment, taken together
    bool torn(unsigned n) const;
    // The channels' changes between torn and whole, told once the moment
    // they came at is over.
    void tell_torn();
    void make_whole();
    static unsigned count_of(const Channel &c, unsigned which) { return (which ? c.off : c.on) & 0xFFF; }
    struct Half {
        std::uint8_t taken = 0;  // the byte taken alone: 1 the low, 2 the high; 0 none
        unsigned before = 0;     // the count until then
        std::uint8_t now = 0;    // the bytes this moment takes
        unsigned was = 0;        // the count as this moment began
    };
    std::array<std::array<Half, 2>, 16> halves{};
    std::array<Channel, 16> seen{};      // each channel as the last byte taken left it
    unsigned torn_told = 0;              // channels the listener knows are torn
    unsigned reopened = 0;               // channels whose window closed and opened again this moment
    unsigned touched = 0;                // channels a byte of this moment reached
    BusTime moment = -1;                 // the writes being taken are at
    std::array<unsigned, 16> before{};  // high counts as the moment began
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
        if (!(device.reg(LED_N_OFF_H(n)) & LED_FULL))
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

void Replay::Chip::changing(BusTime at)
{
    if (at != moment) {
        tell_torn();
        moment = at;
        before = counts;
    }
    listener.changing(at);
}

void Replay::Chip::take_byte(unsigned n, unsigned offset, const Channel &now)
{
    Half &h = halves[n][offset / 2];
    if (!h.now)
        h.was = count_of(seen[n], offset / 2);
    h.now |= static_cast<std::uint8_t>(offset % 2 + 1);
    seen[n] = now;
    touched |= 1u << n;
}

void Replay::Chip::resolve(unsigned n)
{
    for (Half &h : halves[n]) {
        if (!h.now)
            continue;
        if (h.now == 3 || (h.taken && h.taken != h.now)) {
            // Both bytes, or the other one: whole. A window open from an
            // earlier transfer closes, even if the other count of the
            // channel stays torn.
            if (h.taken)
                reopened |= 1u << n;
            h.taken = 0;
        } else if (!h.taken) {
            h.taken = h.now;
            h.before = h.was;
        }
        h.now = 0;
    }
}

bool Replay::Chip::torn(unsigned n) const
{
    const Channel &c = seen[n];
    if (c.full_on || c.full_off)
        return false;
    for (unsigned which = 0; which < 2; ++which)
        if (halves[n][which].taken && count_of(c, which) != halves[n][which].before)
            return true;
    return false;
}

void Replay::Chip::tell_torn()
{
    for (unsigned t = touched; t; t &= t - 1) {
        const auto n = static_cast<unsigned>(__builtin_ctz(t));
        const unsigned bit = 1u << n;
        resolve(n);
        const bool was = torn_told & bit, now = torn(n);
        if (was && (!now || reopened & bit)) {
            listener.whole(moment, n, counts[n]);
            torn_told &= ~bit;
        }
        if (now && !(torn_told & bit)) {
            listener.torn(moment, n, before[n]);
            torn_told |= bit;
        }
    }
    reopened = 0;
    touched = 0;
}

void Replay::Chip::make_whole()
{
    for (auto &channel : halves)
        channel = {};
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        seen[n] = device.channel(n);
    touched = ALL_CHANNELS;
}

void Replay::Chip::written(std::uint8_t reg, BusTime at)
{
    if (is_all_led(reg)) {
        // ALL_LED: the same byte of every channel's count (7.3.4).
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            take_byte(n, reg - PCA9685_ALL_LED_ON_L, device.channel(n));
    }
    if (!is_led(reg)) {
        refresh_counts();
        if (stopping)
            latched = ALL_CHANNELS;
        else
            settle(at, ALL_CHANNELS);
        return;
    }
    const unsigned n = channel_of(reg);
    const Channel now = device.channel(n);
    take_byte(n, (reg - PCA9685_LED_FIRST) % PCA9685_NUMREGS_PER_CHANNEL, now);
    counts[n] = now.high_counts;
    // A block latched at the STOP shows once it is whole.
    if (stopping)
        latched |= 1u << n;
    else
        settle(at, 1u << n);
}

void Replay::Chip::restore(const Pca9685::Image &image, BusTime at)
{
    changing(at);
    device.restore(image);
    refresh_counts();
    make_whole();
    settle(at, ALL_CHANNELS);
    advance(at);
    tell_torn();
}

void Replay::Chip::stop(BusTime at)
{
    // The channels the STOP latches; a software reset there changes every
    // one at once.
    latched = 0;
    const bool reset = device.reset_at_stop();
    if (reset)
        listener.resetting(at);
    stopping = true;
    device.stop(at);
    stopping = false;
    if (reset) {
        refresh_counts();
        make_whole();
        latched = ALL_CHANNELS;
    }
    settle(at, latched);
    tell_torn();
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
        // The chips write only what they are read into: a write's bytes
        // are passed as the trace has them.
        std::uint8_t *data = const_cast<std::uint8_t *>(msg.bytes.data());
        if (msg.read) {
            bytes_[m].assign(msg.bytes.begin(), msg.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            data = bytes_[m].data();
        }
        messages_.push_back({msg.address, msg.read, data, n});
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
    for (Window &w : windows_)
        if (w.open)
            close_stretch(w, at);
    running_ = running && period_ns > 0;
    since_ = at;
    period_ns_ = period_ns;
}

void HalfWrittenPeriods::close_stretch(Window &w, BusTime to)
{
    if (running_ && to > w.from) {
        const PeriodClock clock{since_, period_ns_};
        w.periods.push_back({w.counts, clock.begun_before(to) - clock.begun_before(std::max(w.from, since_))});
    }
    w.from = to;
}

void HalfWrittenPeriods::output(BusTime at, unsigned channel, unsigned high_counts, double)
{
    Window &w = windows_[channel];
    if (w.open) {
        close_stretch(w, at);
        w.counts = high_counts;
    }
    counts_[channel] = high_counts;
}

void HalfWrittenPeriods::torn(BusTime at, unsigned channel, unsigned before)
{
    windows_[channel] = {true, before, counts_[channel], at, {}};
}

void HalfWrittenPeriods::whole(BusTime at, unsigned channel, unsigned asked)
{
    Window &w = windows_[channel];
    close_stretch(w, at);
    bool held = false;  // a count of neither update, while the counter ran
    for (const auto &[counts, k] : w.periods)
        if (counts != w.before && counts != asked) {
            held = true;
            periods += k;
        }
    updates += held;
    w = {};
}

}  // namespace model
