#include "replay.h"

#include <cmath>

#include "pca9685/registers.h"

namespace vpca {

namespace {

constexpr std::uint8_t LED_FIRST = PCA9685_LED0_ON_L;
constexpr std::uint8_t LED_LAST = LED_N_OFF_H(PCA9685_CHANNELS - 1);

bool is_led(unsigned reg) { return reg >= LED_FIRST && reg <= LED_LAST; }
unsigned channel_of(unsigned reg) { return (reg - LED_FIRST) / PCA9685_NUMREGS_PER_CHANNEL; }
// LEDn_ON_L and LEDn_OFF_L; the high byte of each pair follows at reg + 1.
bool is_low_byte(unsigned reg) { return is_led(reg) && (reg - LED_FIRST) % 2 == 0; }

}  // namespace

Replay::Replay(const trace::Header &header, Listener &listener)
    : address_(header.address), listener_(listener), device_(Pca9685::Config{header.oscillator_hz, header.extclk_hz})
{
}

void Replay::emit_outputs(BusTime at, int only_channel)
{
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        if (only_channel >= 0 && n != static_cast<unsigned>(only_channel))
            continue;
        const unsigned high = running_ ? device_.channel(n).high_counts : 0;
        if (high != shown_[n]) {
            shown_[n] = high;
            listener_.output(at, n, high, running_ ? device_.high_time_us(n) : 0);
        }
    }
}

void Replay::advance(BusTime at)
{
    // The oscillator comes up on its own, 500 us after SLEEP clears.
    if (!running_ && device_.outputs(at) == Outputs::Running) {
        const BusTime up = device_.oscillator_up_at();
        const BusTime since = up >= 0 && up < at ? up : at;
        running_ = true;
        listener_.counter(since, true, device_.period_us() * 1000);
        emit_outputs(since, -1);
    }
}

void Replay::step(const trace::Event &e)
{
    advance(e.at);
    if (e.kind != trace::Kind::Write || !e.ok || e.address != address_)
        return;

    const unsigned before = is_led(e.reg) ? device_.channel(channel_of(e.reg)).high_counts : 0;
    device_.write(e.reg, e.value, e.at);

    const bool running = device_.outputs(e.at) == Outputs::Running;
    if (running != running_) {
        running_ = running;
        listener_.counter(e.at, running, device_.period_us() * 1000);
        emit_outputs(e.at, -1);
    } else {
        emit_outputs(e.at, is_led(e.reg) ? static_cast<int>(channel_of(e.reg)) : -1);
    }

    if (is_led(e.reg)) {
        const unsigned after = device_.channel(channel_of(e.reg)).high_counts;
        if (low_.reg >= 0 && e.reg == low_.reg + 1 && low_.after != low_.before && low_.after != after)
            listener_.half_written(channel_of(e.reg), low_.at, e.at, low_.after);
        if (is_low_byte(e.reg)) {
            low_ = {e.reg, before, after, e.at};
            return;
        }
    }
    low_.reg = -1;
}

void HalfWrittenPeriods::counter(BusTime at, bool running, double period_ns)
{
    running_ = running && period_ns > 0;
    since_ = at;
    period_ns_ = period_ns;
}

void HalfWrittenPeriods::half_written(unsigned, BusTime from, BusTime to, unsigned)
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

}  // namespace vpca
