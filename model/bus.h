// The I2C bus the virtual controller sits on: what each SMBus transaction
// costs on the wire, which address answers, and the faults to inject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>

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

class Bus {
public:
    static constexpr std::uint8_t DEFAULT_ADDRESS = 0x7F;  // A5-A0 all high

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
    const Pca9685 &device() const { return device_; }
    const SmbusTiming &timing() const { return timing_; }
    unsigned scl_hz() const { return scl_hz_; }
    std::uint8_t address() const { return address_; }

    // The chip and the bus clock, to be stored and restored.
    struct Image {
        Pca9685::Image chip;
        BusTime now = 0;
        std::uint64_t transfers = 0, failures = 0;
        bool operator==(const Image &) const = default;
    };
    Image image() const { return {device_.image(), now_, transfers_, failures_}; }
    void restore(const Image &i)
    {
        device_.restore(i.chip);
        now_ = i.now;
        transfers_ = i.transfers;
        failures_ = i.failures;
    }

private:
    unsigned scl_hz_;
    SmbusTiming timing_;
    Faults faults_;
    std::uint8_t address_;
    Pca9685 device_;
    BusTime now_ = 0;
    std::uint64_t transfers_ = 0;
    std::uint64_t failures_ = 0;
    Wire wire_;
};

// The fields of a bus's image, each once: the chip's, then the bus's own.
template <typename F>
constexpr void for_each_field(Bus::Image &i, F &&f)
{
    for_each_field(i.chip, f);
    f("now", i.now);
    f("transfers", i.transfers);
    f("failures", i.failures);
}

// Messages clocked through the chip from `start` (the transfer's
// beginning), byte by byte, each byte taken at its own ACK: 0, -ENXIO or
// -EREMOTEIO, and the bytes clocked and messages begun up to and including
// the one not acknowledged. No STOP: the caller gives it.
struct Clocked {
    int rc;
    std::size_t bytes;
    std::size_t messages;  // begun on the wire
};
Clocked clock_through(Pca9685 &chip, std::uint8_t own_address, const SmbusTiming &timing, BusTime start,
                      Message *messages, std::size_t count);

}  // namespace model
