// A model of the PCA9685 as a program sees it over the bus: the register
// file with its power-on state, the datasheet rules that decide whether a
// write takes effect, and what the outputs do as a result.
#pragma once

#include <array>
#include <vector>
#include <cstdint>

namespace model {

// Time on the bus, in nanoseconds since power-on.
using BusTime = std::int64_t;

struct Channel {
    std::uint16_t on = 0;   // LEDn_ON_H:LEDn_ON_L, full-on bit (12) included
    std::uint16_t off = 0;  // LEDn_OFF_H:LEDn_OFF_L, full-off bit (12) included
    bool full_on = false;
    bool full_off = false;
    unsigned high_counts = 0;  // of 4096, what the output is driven high for
};

// A channel as its four registers LEDn_ON_L, ON_H, OFF_L, OFF_H define it.
Channel channel_from_registers(std::uint8_t on_l, std::uint8_t on_h, std::uint8_t off_l, std::uint8_t off_h);

// The output frequency a prescale gives at a clock: clock / (4096 * (p + 1)),
// with values below 3 raised to 3 as the chip does.
double frequency_for(unsigned prescale, double clock_hz);

enum class Outputs {
    Running,
    Asleep,             // SLEEP set: oscillator off
    OscillatorStarting, // less than 500 us since SLEEP cleared
    NoClock,            // EXTCLK set, and no clock on the EXTCLK pin
    AwaitingRestart,    // put to sleep while running; RESTART not yet written
};

const char *outputs_text(Outputs outputs);

class Pca9685 {
public:
    struct Config {
        double oscillator_hz = 25e6;  // real chips: about 23 to 27 MHz
        double extclk_hz = 0;         // clock on the EXTCLK pin; 0 = none
    };

    // Time the oscillator needs after SLEEP clears.
    static constexpr BusTime OSCILLATOR_START_NS = 500000;

    explicit Pca9685(Config config);
    Pca9685() : Pca9685(Config{}) {}

    // A register write as the chip takes it, at the STOP that ends it.
    void write(std::uint8_t reg, std::uint8_t value, BusTime at);
    std::uint8_t read(std::uint8_t reg) const;

    std::uint8_t reg(std::uint8_t r) const { return state_.regs[r]; }
    std::uint8_t mode1() const { return state_.regs[0x00]; }
    // INVRT (MODE2, 7.3.2): the outputs inverted.
    bool inverted() const;
    // PRE_SCALE as the counter uses it: the chip raises values below 3 to 3.
    unsigned prescale() const;
    double clock_hz() const;
    double frequency_hz() const;
    double period_us() const;
    Channel channel(unsigned n) const;
    // Whether any of the channel's registers (or ALL_LED) was written since power-on.
    bool written(unsigned n) const { return state_.written[n]; }
    double high_time_us(unsigned n) const;
    Outputs outputs(BusTime at) const;
    // When the oscillator is (or was) up after SLEEP last cleared; -1: never woken.
    BusTime oscillator_up_at() const
    {
        if (state_.woke_at < 0)
            return -1;
        return state_.woke_at > INT64_MAX - OSCILLATOR_START_NS ? INT64_MAX : state_.woke_at + OSCILLATOR_START_NS;
    }

    // Writes the chip ignored: PRE_SCALE while awake, reserved registers,
    // RESTART before the oscillator was up.
    std::uint64_t ignored_writes() const { return state_.ignored_writes; }

    // Told of each register write as the chip takes it: at its STOP, or at
    // its ACK; and, before the chip takes one, when (so that what ran up
    // to then is seen on the registers as they were). Not part of the
    // chip's state.
    struct Observer {
        virtual ~Observer() = default;
        virtual void changing(BusTime /*at*/) {}
        virtual void written(std::uint8_t reg, BusTime at) = 0;
    };
    void observe(Observer *o) { observer_ = o; }

    // The chip on the bus byte by byte, as its I2C interface works.
    //
    // A START (or repeated START) and an address byte: true when the chip
    // acknowledges it: at its own address, at the all-call address while
    // ALLCALL is set, at a sub-address while its SUBn is set, and at the
    // general call (00h, write only) for a software reset.
    bool select(std::uint8_t address, bool read, std::uint8_t own_address);
    // A byte the master writes: the first of a message sets the register
    // pointer (a reserved register is not acknowledged), each one after goes
    // to the register it names, the pointer moving on with AI set. A PWM
    // register waits for the STOP with OCH clear, and with OCH set for its
    // channel's other three ("Update on ACK requires all 4 PWM channel
    // registers to be loaded before outputs will change on the last ACK",
    // MODE2, 7.3.2).
    bool receive(std::uint8_t byte, BusTime at);
    // A byte the master reads: the register the pointer names.
    std::uint8_t send();
    // The STOP: with OCH clear the outputs take their new counts now.
    void stop(BusTime at);
    // Whether the STOP to come resets the chip (a general call's SWRST).
    bool reset_at_stop() const { return reset_armed_; }

    // The groups of four PWM registers: the sixteen channels and ALL_LED.
    static constexpr std::size_t STAGES = 17;

    // What the chip keeps between transfers, to be stored and restored (a
    // chip that outlives the program that wrote it). for_each_field lists
    // the fields, for the state file and the trace's C event.
    struct Image {
        std::array<std::uint8_t, 256> regs{};
        std::array<bool, 16> written{};  // per channel: written since power-on
        BusTime woke_at = -1;            // when SLEEP last cleared; -1: never
        std::uint8_t pointer = 0;        // the control register
        std::uint64_t ignored_writes = 0;
        // With OCH set, a channel's (or ALL_LED's, the 17th) registers
        // loaded since its last update, waiting for all four: a mask of
        // the four, and their values.
        std::array<std::uint8_t, STAGES> staged_mask{};
        std::array<std::uint8_t, STAGES * 4> staged{};
        bool operator==(const Image &) const = default;
    };

    Image image() const { return state_; }
    const Image &state() const { return state_; }
    void restore(const Image &i) { state_ = i; }

    // Whether the addresses the chip answers at beside its own (MODE1's
    // ALLCALL and SUBx, ALLCALLADR, SUBADRx) may have changed since the
    // last call: a write to one of those registers, or a reset. Not part
    // of the chip's state: whoever looks them up looks again after a
    // restore.
    bool take_addresses_moved()
    {
        const bool moved = addresses_moved_;
        addresses_moved_ = false;
        return moved;
    }

private:
    enum class Selected { None, Chip, GeneralCall };
    void power_on();
    void write_mode1(std::uint8_t value, BusTime at);
    void write_led(std::uint8_t reg, std::uint8_t value);
    void store(std::uint8_t reg, std::uint8_t value, BusTime at);
    void load_on_ack(std::uint8_t reg, std::uint8_t value, BusTime at);
    // Pending output bytes for `reg` (or, for an ALL_LED register, for
    // that register of every channel) that a later byte superseded.
    void drop_pending(std::uint8_t reg);
    bool any_channel_active() const;

    Config config_;
    Image state_;

    Selected selected_ = Selected::None;
    bool pointer_taken_ = false;   // this write message's first byte came
    bool reset_armed_ = false;     // general call and SWRST's 06h: reset at the STOP
    struct Pending {
        std::uint8_t reg, value;
    };
    std::vector<Pending> pending_;  // output registers waiting for the STOP, in the order written
    Observer *observer_ = nullptr;
    bool addresses_moved_ = true;
};

// The fields of a chip's image, each once, as `f(name, field)`: the order
// the state file stores them in.
template <typename F>
constexpr void for_each_field(Pca9685::Image &i, F &&f)
{
    f("regs", i.regs);
    f("written", i.written);
    f("woke_at", i.woke_at);
    f("pointer", i.pointer);
    f("ignored_writes", i.ignored_writes);
    f("staged_mask", i.staged_mask);
    f("staged", i.staged);
}

}  // namespace model
