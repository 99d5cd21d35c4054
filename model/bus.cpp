#include "model/bus.h"

#include <algorithm>
#include <cerrno>

namespace model {

namespace {

// UM10204 table 10's minima, in ns, of the speed mode: standard up to
// 100 kHz, fast up to 400 kHz, fast-mode plus above.
struct Minima {
    BusTime hd_sta, low, su_sta, su_sto, buf;
};

Minima minima(unsigned scl_hz)
{
    if (scl_hz <= 100000)
        return {4000, 4700, 4700, 4000, 4700};
    if (scl_hz <= 400000)
        return {600, 1300, 600, 600, 1300};
    return {260, 500, 260, 260, 500};
}

}  // namespace

SmbusTiming::SmbusTiming(unsigned scl_hz)
    : period_ns((1000000000LL + scl_hz / 2) / scl_hz), low_ns(std::max((period_ns + 1) / 2, minima(scl_hz).low)),
      high_ns(period_ns - low_ns), hd_sta_ns(minima(scl_hz).hd_sta), su_sta_ns(minima(scl_hz).su_sta),
      su_sto_ns(minima(scl_hz).su_sto), buf_ns(minima(scl_hz).buf)
{
}

Bus::Bus(unsigned scl_hz, Pca9685::Config device, Faults faults, std::uint8_t address)
    : scl_hz_(scl_hz), timing_(scl_hz), faults_(faults), address_(address), device_(device)
{
}

Clocked clock_through(Pca9685 &chip, std::uint8_t own_address, const SmbusTiming &timing, BusTime start,
                      Message *messages, std::size_t count)
{
    std::size_t clocked = 0;
    for (std::size_t m = 0; m < count; ++m) {
        const Message &msg = messages[m];
        ++clocked;
        if (!chip.select(msg.address, msg.read, own_address))
            return {-ENXIO, clocked, m + 1};
        for (std::size_t i = 0; i < msg.length; ++i) {
            ++clocked;
            const BusTime at = Bus::later(start, timing.byte_end(clocked, m));
            if (msg.read)
                msg.data[i] = chip.send();
            else if (!chip.receive(msg.data[i], at))
                return {-EREMOTEIO, clocked, m + 1};
        }
    }
    return {0, clocked, count};
}

int Bus::transfer(Message *messages, std::size_t count)
{
    ++transfers_;
    std::size_t bytes = 0;
    bool is_read = false;
    for (std::size_t m = 0; m < count; ++m) {
        bytes += 1 + messages[m].length;
        is_read = is_read || messages[m].read;
    }
    // Injected faults: the transfer runs its whole length and the chip never
    // takes it.
    if (!faults_.no_device &&
        ((faults_.fail_every && transfers_ % faults_.fail_every == 0) || (is_read && faults_.fail_reads))) {
        now_ = later(now_, timing_.transfer(bytes, count));
        ++failures_;
        wire_ = {bytes, true};
        return -EREMOTEIO;
    }
    Clocked c{-ENXIO, 1, 1};
    if (!faults_.no_device)
        c = clock_through(device_, address_, timing_, now_, messages, count);
    now_ = later(now_, timing_.transfer(c.bytes, c.messages));
    device_.stop(now_);
    if (c.rc != 0)
        ++failures_;
    wire_ = {c.bytes, false};
    return c.rc;
}

int Bus::write_byte_data(std::uint8_t address, std::uint8_t reg, std::uint8_t value)
{
    std::uint8_t data[] = {reg, value};
    Message m{address, false, data, 2};
    return transfer(&m, 1) == 0 ? 0 : -1;
}

int Bus::read_byte_data(std::uint8_t address, std::uint8_t reg)
{
    std::uint8_t pointer[] = {reg}, value[] = {0};
    Message m[] = {{address, false, pointer, 1}, {address, true, value, 1}};
    return transfer(m, 2) == 0 ? value[0] : -1;
}

}  // namespace model
