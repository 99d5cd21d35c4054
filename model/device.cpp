#include "model/device.h"

#include "pca9685/registers.h"

namespace model {

namespace {

// Bits 7:5 of each LEDn_ON_H / LEDn_OFF_H are reserved and read 0.
constexpr std::uint8_t HIGH_BYTE_MASK = 0x1F;

// 46h-F9h are reserved: the chip does not acknowledge them as the pointer.
bool is_reserved(std::uint8_t reg) { return reg > PCA9685_LED_LAST && reg < PCA9685_ALL_LED_ON_L; }

// Auto-increment: past LED15_OFF_H (69) back to MODE1, and from ALL_LED_ON_L
// (250) to PRE_SCALE (254), then round to MODE1.
std::uint8_t next_register(std::uint8_t reg)
{
    if (reg == PCA9685_LED_LAST || reg >= PCA9685_PRESCALE)
        return PCA9685_MODE1;
    return static_cast<std::uint8_t>(reg + 1);
}

constexpr std::uint8_t GENERAL_CALL = 0x00;
constexpr std::uint8_t SWRST_BYTE = 0x06;

}  // namespace

const char *outputs_text(Outputs outputs)
{
    switch (outputs) {
    case Outputs::Running: return "running";
    case Outputs::Asleep: return "stopped: asleep (SLEEP set, oscillator off)";
    case Outputs::OscillatorStarting: return "stopped: oscillator starting";
    case Outputs::NoClock: return "stopped: EXTCLK set and no external clock";
    case Outputs::AwaitingRestart: return "held: awaiting RESTART";
    }
    return "?";
}

Pca9685::Pca9685(Config config) : config_(config) { power_on(); }

void Pca9685::power_on()
{
    addresses_moved_ = true;
    state_.regs = {};
    state_.written = {};
    state_.woke_at = -1;
    state_.pointer = 0;
    state_.regs[PCA9685_MODE1] = MODE1_SLEEP | MODE1_ALLCALL;
    state_.regs[PCA9685_MODE2] = MODE2_OUTDRV;
    state_.regs[PCA9685_SUBADR1] = SUBADR1_POWER_ON;
    state_.regs[PCA9685_SUBADR2] = SUBADR2_POWER_ON;
    state_.regs[PCA9685_SUBADR3] = SUBADR3_POWER_ON;
    state_.regs[PCA9685_ALLCALLADR] = ALLCALLADR_POWER_ON;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        state_.regs[LED_N_OFF_H(n)] = LED_FULL;
    state_.regs[PCA9685_PRESCALE] = 0x1E;
}

void Pca9685::write(std::uint8_t reg, std::uint8_t value, BusTime at)
{
    if (observer_)
        observer_->changing(at);
    store(reg, value, at);
    if (observer_)
        observer_->written(reg, at);
}

void Pca9685::store(std::uint8_t reg, std::uint8_t value, BusTime at)
{
    if (reg <= PCA9685_ALLCALLADR && reg != PCA9685_MODE2)
        addresses_moved_ = true;
    if (reg == PCA9685_MODE1) {
        write_mode1(value, at);
    } else if (reg == PCA9685_MODE2) {
        state_.regs[reg] = value & ~MODE2_RESERVED;
    } else if (reg <= PCA9685_ALLCALLADR) {
        // SUBADR1-3 and ALLCALLADR hold an address's bits 7:1; bit 0, the
        // R/W position, reads 0 (7.3.6, 7.3.7).
        state_.regs[reg] = value & 0xFE;
    } else if (is_led(reg)) {
        write_led(reg, value);
    } else if (is_all_led(reg)) {
        // One write loads the same register of all sixteen channels; the
        // ALL_LED registers themselves read back as zero.
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            write_led(static_cast<std::uint8_t>(LED_N_ON_L(n) + (reg - PCA9685_ALL_LED_ON_L)), value);
    } else if (reg == PCA9685_PRESCALE) {
        // Writes to PRE_SCALE are blocked while the oscillator runs, and the
        // hardware forces a minimum of 3 into it (7.3.5).
        if (state_.regs[PCA9685_MODE1] & MODE1_SLEEP)
            state_.regs[reg] = value < PCA9685_PRESCALE_MIN ? PCA9685_PRESCALE_MIN : value;
        else
            ++state_.ignored_writes;
    } else {
        // 0x46-0xF9 are reserved, and TestMode must never be written.
        ++state_.ignored_writes;
    }
}

void Pca9685::load_on_ack(std::uint8_t reg, std::uint8_t value, BusTime at)
{
    const bool all = is_all_led(reg);
    const std::size_t stage = all ? PCA9685_CHANNELS : channel_of(reg);
    const std::uint8_t first = all ? PCA9685_ALL_LED_ON_L : LED_N_ON_L(static_cast<unsigned>(stage));
    const unsigned i = reg - first;
    state_.staged[stage * 4 + i] = value;
    state_.staged_mask[stage] |= static_cast<std::uint8_t>(1u << i);
    if (state_.staged_mask[stage] != 0xF)
        return;
    // The fourth: all four change at once, on this ACK. Bytes this write
    // gave them earlier, held for the STOP while OCH was still clear (a
    // write that sets OCH on its way round), are superseded: a register
    // ends with its last byte.
    state_.staged_mask[stage] = 0;
    for (unsigned k = 0; k < 4; ++k)
        drop_pending(static_cast<std::uint8_t>(first + k));
    if (observer_)
        observer_->changing(at);
    for (unsigned k = 0; k < 4; ++k)
        store(static_cast<std::uint8_t>(first + k), state_.staged[stage * 4 + k], at);
    if (observer_)
        for (unsigned k = 0; k < 4; ++k)
            observer_->written(static_cast<std::uint8_t>(first + k), at);
}

void Pca9685::drop_pending(std::uint8_t reg)
{
    // An ALL_LED register stands for the same register of every channel:
    // one superseded for one channel still goes to the other fifteen.
    const auto offset = [](std::uint8_t r) {
        return is_all_led(r) ? r - PCA9685_ALL_LED_ON_L : (r - PCA9685_LED0_ON_L) % PCA9685_NUMREGS_PER_CHANNEL;
    };
    std::vector<Pending> kept;
    for (const Pending &p : pending_) {
        if (p.reg == reg || (is_all_led(reg) && is_led(p.reg) && offset(p.reg) == offset(reg)))
            continue;
        if (is_all_led(p.reg) && is_led(reg) && offset(p.reg) == offset(reg)) {
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                if (const auto r = static_cast<std::uint8_t>(LED_N_ON_L(n) + offset(reg)); r != reg)
                    kept.push_back({r, p.value});
            continue;
        }
        kept.push_back(p);
    }
    pending_.swap(kept);
}

void Pca9685::write_mode1(std::uint8_t value, BusTime at)
{
    const std::uint8_t old = state_.regs[PCA9685_MODE1];
    const bool was_asleep = old & MODE1_SLEEP;
    const bool sleep = value & MODE1_SLEEP;

    // RESTART reads as set only when the chip set it (put to sleep while
    // channels were running). Writing 1 clears it and restarts the channels,
    // but only once the oscillator has run for 500 us; writing 0 does nothing.
    std::uint8_t restart = old & MODE1_RESTART;
    if (!was_asleep && sleep && outputs(at) == Outputs::Running && any_channel_active())
        restart = MODE1_RESTART;
    if ((value & MODE1_RESTART) && restart) {
        const bool up = !was_asleep && !sleep && state_.woke_at >= 0 && at - state_.woke_at >= OSCILLATOR_START_NS;
        if (up)
            restart = 0;
        else
            ++state_.ignored_writes;
    }
    // EXTCLK is sticky: only a power cycle or a software reset clears it.
    const std::uint8_t extclk = (old | value) & MODE1_EXTCLK;

    if (was_asleep && !sleep)
        state_.woke_at = at;
    state_.regs[PCA9685_MODE1] = static_cast<std::uint8_t>(
        restart | extclk | (value & ~(MODE1_RESTART | MODE1_EXTCLK)));
}

void Pca9685::write_led(std::uint8_t reg, std::uint8_t value)
{
    state_.written[channel_of(reg)] = true;
    state_.regs[reg] = is_led_high_byte(reg) ? (value & HIGH_BYTE_MASK) : value;
    // With MODE2 OCH clear the outputs change at the STOP, and a PWM register
    // write clears a pending RESTART: the channels run on the new counts.
    state_.regs[PCA9685_MODE1] &= static_cast<std::uint8_t>(~MODE1_RESTART);
}

bool Pca9685::select(std::uint8_t address, bool read, std::uint8_t own_address)
{
    const std::uint8_t mode1 = state_.regs[PCA9685_MODE1];
    // The address registers hold the 8-bit form: bits 7:1.
    const auto answers = [&](std::uint8_t reg, std::uint8_t enable) {
        return (mode1 & enable) && (state_.regs[reg] >> 1) == address;
    };
    selected_ = Selected::None;
    pointer_taken_ = false;
    if (address == GENERAL_CALL) {
        if (!read)
            selected_ = Selected::GeneralCall;
    } else if (address == own_address || answers(PCA9685_ALLCALLADR, MODE1_ALLCALL) ||
               answers(PCA9685_SUBADR1, MODE1_SUB1) || answers(PCA9685_SUBADR2, MODE1_SUB2) ||
               answers(PCA9685_SUBADR3, MODE1_SUB3)) {
        selected_ = Selected::Chip;
    }
    return selected_ != Selected::None;
}

bool Pca9685::receive(std::uint8_t byte, BusTime at)
{
    if (selected_ == Selected::GeneralCall) {
        // Only SWRST's one data byte, 06h, is acknowledged.
        const bool first = !pointer_taken_;
        pointer_taken_ = true;
        reset_armed_ = first && byte == SWRST_BYTE;
        return reset_armed_;
    }
    if (selected_ != Selected::Chip)
        return false;
    if (!pointer_taken_) {
        if (is_reserved(byte))
            return false;
        state_.pointer = byte;
        pointer_taken_ = true;
        return true;
    }
    // With OCH clear a whole block of counts reaches the outputs at once,
    // at the STOP: no period runs on a half-written count.
    // However long the write: every register ends with the last byte
    // written to it.
    const bool output = is_led(state_.pointer) || is_all_led(state_.pointer);
    if (output && !(state_.regs[PCA9685_MODE2] & MODE2_OCH))
        pending_.push_back({state_.pointer, byte});
    else if (output)
        load_on_ack(state_.pointer, byte, at);
    else
        write(state_.pointer, byte, at);
    if (state_.regs[PCA9685_MODE1] & MODE1_AI)
        state_.pointer = next_register(state_.pointer);
    return true;
}

std::uint8_t Pca9685::send()
{
    const std::uint8_t value = read(state_.pointer);
    if (state_.regs[PCA9685_MODE1] & MODE1_AI)
        state_.pointer = next_register(state_.pointer);
    return value;
}

void Pca9685::stop(BusTime at)
{
    for (const Pending &p : pending_)
        write(p.reg, p.value, at);
    pending_.clear();
    if (reset_armed_) {
        reset_armed_ = false;
        if (observer_)
            observer_->changing(at);
        power_on();
    }
    selected_ = Selected::None;
}

std::uint8_t Pca9685::read(std::uint8_t reg) const
{
    if (is_all_led(reg))
        return 0;
    return state_.regs[reg];
}

bool Pca9685::inverted() const { return state_.regs[PCA9685_MODE2] & MODE2_INVRT; }

unsigned Pca9685::prescale() const
{
    const unsigned p = state_.regs[PCA9685_PRESCALE];
    return p < PCA9685_PRESCALE_MIN ? PCA9685_PRESCALE_MIN : p;
}

double Pca9685::clock_hz() const
{
    return (state_.regs[PCA9685_MODE1] & MODE1_EXTCLK) ? config_.extclk_hz : config_.oscillator_hz;
}

double Pca9685::frequency_hz() const { return frequency_for(prescale(), clock_hz()); }

double Pca9685::period_us() const
{
    const double f = frequency_hz();
    return f > 0 ? 1e6 / f : 0;
}

Channel channel_from_registers(std::uint8_t on_l, std::uint8_t on_h, std::uint8_t off_l, std::uint8_t off_h)
{
    Channel c;
    c.on = static_cast<std::uint16_t>(on_h << 8 | on_l);
    c.off = static_cast<std::uint16_t>(off_h << 8 | off_l);
    c.full_on = on_h & LED_FULL;
    c.full_off = off_h & LED_FULL;
    // Full-off wins over full-on; with neither, the output goes high at the
    // on-count and low at the off-count, wrapping round the 4096-count period.
    if (c.full_off)
        c.high_counts = 0;
    else if (c.full_on)
        c.high_counts = PCA9685_COUNTS;
    else
        c.high_counts = ((c.off & 0xFFF) - (c.on & 0xFFF)) & 0xFFF;
    return c;
}

double frequency_for(unsigned prescale, double clock_hz)
{
    const unsigned p = prescale < PCA9685_PRESCALE_MIN ? PCA9685_PRESCALE_MIN : prescale;
    return clock_hz / (PCA9685_COUNTS * (p + 1.0));
}

Channel Pca9685::channel(unsigned n) const
{
    return channel_from_registers(state_.regs[LED_N_ON_L(n)], state_.regs[LED_N_ON_H(n)], state_.regs[LED_N_OFF_L(n)],
                                  state_.regs[LED_N_OFF_H(n)]);
}

double Pca9685::high_time_us(unsigned n) const
{
    return channel(n).high_counts * period_us() / PCA9685_COUNTS;
}

bool Pca9685::any_channel_active() const
{
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        if (channel(n).high_counts != 0)
            return true;
    return false;
}

Outputs Pca9685::outputs(BusTime at) const
{
    const std::uint8_t mode1 = state_.regs[PCA9685_MODE1];
    if (mode1 & MODE1_SLEEP)
        return Outputs::Asleep;
    // An external clock needs no start-up, but a pending RESTART holds the
    // outputs whatever the clock (7.3.1.1).
    if (mode1 & MODE1_EXTCLK) {
        if (config_.extclk_hz <= 0)
            return Outputs::NoClock;
    } else if (state_.woke_at < 0 || at - state_.woke_at < OSCILLATOR_START_NS) {
        return Outputs::OscillatorStarting;
    }
    if (mode1 & MODE1_RESTART)
        return Outputs::AwaitingRestart;
    return Outputs::Running;
}

}  // namespace model
