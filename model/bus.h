// The I2C bus the virtual controller sits on: what each SMBus transaction
// costs on the wire, which chips answer at each address, and the faults to
// inject.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <vector>

#include "model/chips.h"
#include "model/device.h"

namespace model {

// Time on the wire, from the SCL period and the I2C-bus specification's
// minima for the speed mode (UM10204 table 10: standard up to 100 kHz, fast
// up to 400 kHz, fast-mode plus above). A transfer is, in turn: the bus
// free time tBUF; the START and its hold tHD;STA; 9 SCL periods a byte,
// address bytes included (each period SCL low for tLOW, at least its
// minimum, then high); before each message after the first a repeated
// START (an SCL low phase, tSU;STA, tHD;STA); and the STOP (an SCL low
// phase and tSU;STO). Each byte is taken at the end of its ACK clock.
struct SmbusTiming {
    explicit SmbusTiming(unsigned scl_hz);

    BusTime period_ns;
    BusTime low_ns, high_ns;  // SCL within a period: tLOW, tHIGH
    BusTime hd_sta_ns;        // hold time of a (repeated) START
    BusTime su_sta_ns;        // set-up time for a repeated START
    BusTime su_sto_ns;        // set-up time for the STOP
    BusTime buf_ns;           // bus free time between a STOP and a START

    // From the transfer's beginning to its first bit.
    BusTime start_ns() const { return buf_ns + hd_sta_ns; }
    BusTime repeated_start_ns() const { return low_ns + su_sta_ns + hd_sta_ns; }
    BusTime stop_ns() const { return low_ns + su_sto_ns; }
    // The end of byte k (1 for the first address byte) of a transfer,
    // which is in its message m (0 for the first), from its beginning.
    BusTime byte_end(std::size_t k, std::size_t m) const
    {
        return start_ns() + static_cast<BusTime>(m) * repeated_start_ns() + 9 * static_cast<BusTime>(k) * period_ns;
    }
    // A whole transfer: `bytes` on the wire in `messages`.
    BusTime transfer(std::size_t bytes, std::size_t messages) const
    {
        return byte_end(bytes, messages ? messages - 1 : 0) + stop_ns();
    }
    // S addr+W A reg A data A P: three bytes, one message.
    BusTime write_byte_data() const { return transfer(3, 1); }
    // S addr+W A reg A Sr addr+R A data N P: four bytes, two messages.
    BusTime read_byte_data() const { return transfer(4, 2); }
};

// One message of an I2C transfer: an address byte, then data written to the
// chip or read from it.
struct Message {
    std::uint8_t address;  // 7 bits
    bool read;
    std::uint8_t *data;
    std::size_t length;
};

struct Faults {
    bool no_device = false;         // nothing answers at any address
    std::uint64_t fail_every = 0;   // every Nth transaction fails (0: none)
    bool fail_reads = false;        // every register read fails
};

// Messages clocked from `start` (the transfer's beginning), byte by byte,
// each byte taken at its own ACK: 0, -ENXIO or -EREMOTEIO, the bytes
// clocked and messages begun up to and including the one not acknowledged,
// and the chips (a mask of their places) the transfer reached.
struct Clocked {
    int rc;
    std::size_t bytes;
    std::size_t messages;  // begun on the wire
    std::uint64_t reached;
};

// The chips on one bus, and which of them acknowledge each address: its own
// (pins A5-A0), and the all-call and sub-addresses each has enabled (MODE1's
// ALLCALL and SUBx, ALLCALLADR and SUBADRx as it holds them, 7.1.2-7.1.3),
// and, for writes, the general call. Every chip a message addresses takes
// its bytes at the same clock; a byte is acknowledged when any of them
// acknowledges it (a chip that did not stops listening until the next
// START), and a byte read is the wired AND of every addressed chip's, as
// on an open-drain bus. Who answers where is looked up, not asked of each
// chip, so a message costs the same on a bus of one chip or 64.
class Chips {
public:
    explicit Chips(std::vector<ChipSpec> specs);

    std::size_t size() const { return chips_.size(); }
    Pca9685 &operator[](std::size_t i) { return chips_[i]; }
    const Pca9685 &operator[](std::size_t i) const { return chips_[i]; }
    const ChipSpec &spec(std::size_t i) const { return specs_[i]; }

    // What a message, or a data byte, nobody here acknowledges does: ends
    // the transfer (a bus), or is passed over to the next START (a replay
    // of some of a bus's chips, which knows from the trace where the
    // transfer ended: another device took what these did not).
    enum class Unanswered { Ends, PassedOver };
    Clocked clock(const SmbusTiming &timing, BusTime start, Message *messages, std::size_t count,
                  Unanswered unanswered = Unanswered::Ends);
    // The STOP, to the chips the transfer reached.
    void stop(std::uint64_t reached, BusTime at);

    // Who answers where made again from the chips' registers: after they
    // were restored; or, for `chips` the bus reached, when one of them
    // moved an address.
    void readdress();
    void readdress_if_moved(std::uint64_t chips);

private:
    std::vector<ChipSpec> specs_;
    std::vector<Pca9685> chips_;
    std::array<std::uint64_t, 128> answering_{};  // per address, a mask of the chips that ACK a write
    std::uint64_t all_ = 0;
};

class Bus {
public:
    static constexpr std::uint8_t DEFAULT_ADDRESS = 0x7F;  // A5-A0 all high

    // A bus of these chips, in the order given (at least one).
    Bus(std::vector<ChipSpec> chips, unsigned scl_hz, Faults faults);
    // A bus of one chip.
    Bus(unsigned scl_hz, Pca9685::Config device, Faults faults, std::uint8_t address = DEFAULT_ADDRESS);

    // One transfer: messages joined by repeated STARTs, ended by a STOP.
    // 0; -ENXIO when an address byte was not acknowledged, -EREMOTEIO when a
    // data byte was not (the transfer ends there). Moves the bus clock on by
    // the bytes on the wire.
    int transfer(Message *messages, std::size_t count);
    // How the last transfer went on the wire: the bytes clocked (address
    // bytes included), and whether an injected fault lost it.
    struct Wire {
        std::size_t bytes = 0;
        bool lost = false;
    };
    const Wire &last_wire() const { return wire_; }
    // SMBus byte data on top of it: 0 or the byte read, -1 when not acknowledged.
    int write_byte_data(std::uint8_t address, std::uint8_t reg, std::uint8_t value);
    int read_byte_data(std::uint8_t address, std::uint8_t reg);
    // The bus idles; the device's clock goes on. Bus time saturates at its
    // end (292 years) rather than wrap.
    void idle(BusTime ns) { now_ = later(now_, ns); }
    static BusTime later(BusTime t, BusTime ns) { return ns > 0 && t > BUS_TIME_MAX - ns ? BUS_TIME_MAX : t + ns; }
    static constexpr BusTime BUS_TIME_MAX = INT64_MAX;

    BusTime now() const { return now_; }
    std::uint64_t transfers() const { return transfers_; }
    std::uint64_t failures() const { return failures_; }
    std::size_t chip_count() const { return chips_.size(); }
    const Pca9685 &chip(std::size_t i) const { return chips_[i]; }
    const ChipSpec &spec(std::size_t i) const { return chips_.spec(i); }
    // The first chip (the one of a bus of one), and its address.
    const Pca9685 &device() const { return chips_[0]; }
    std::uint8_t address() const { return chips_.spec(0).address; }
    const SmbusTiming &timing() const { return timing_; }
    unsigned scl_hz() const { return scl_hz_; }

    // The chips and the bus clock, to be stored and restored.
    struct Image {
        std::vector<Pca9685::Image> chips;
        BusTime now = 0;
        std::uint64_t transfers = 0, failures = 0;
        bool operator==(const Image &) const = default;
    };
    Image image() const;
    void restore(const Image &i);
    // The chips (a mask of their places) that transfers reached since the
    // last call: what changed.
    std::uint64_t take_reached()
    {
        const std::uint64_t r = reached_;
        reached_ = 0;
        return r;
    }

private:
    unsigned scl_hz_;
    SmbusTiming timing_;
    Faults faults_;
    Chips chips_;
    BusTime now_ = 0;
    std::uint64_t transfers_ = 0;
    std::uint64_t failures_ = 0;
    std::uint64_t reached_ = 0;
    Wire wire_;
};

// The bus's own fields of its image, each once, beside its chips'.
template <typename F>
constexpr void for_each_bus_field(Bus::Image &i, F &&f)
{
    f("now", i.now);
    f("transfers", i.transfers);
    f("failures", i.failures);
}

}  // namespace model
