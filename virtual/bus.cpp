#include "bus.h"

namespace vpca {

namespace {

// I2C-bus specification minima, in ns, of the speed mode: standard up to
// 100 kHz, fast up to 400 kHz, fast-mode plus above.
struct Minima {
    BusTime su_sta, su_sto, buf;
};

Minima minima(unsigned scl_hz)
{
    if (scl_hz <= 100000)
        return {4700, 4000, 4700};
    if (scl_hz <= 400000)
        return {600, 600, 1300};
    return {260, 260, 500};
}

}  // namespace

SmbusTiming::SmbusTiming(unsigned scl_hz)
    : period_ns((1000000000LL + scl_hz / 2) / scl_hz), su_sta_ns(minima(scl_hz).su_sta),
      su_sto_ns(minima(scl_hz).su_sto), buf_ns(minima(scl_hz).buf), overhead_ns(su_sta_ns + su_sto_ns + buf_ns)
{
}

Bus::Bus(unsigned scl_hz, Pca9685::Config device, Faults faults, std::uint8_t address)
    : scl_hz_(scl_hz), timing_(scl_hz), faults_(faults), address_(address), device_(device)
{
}

bool Bus::begin(std::uint8_t address, BusTime full_length, bool is_read)
{
    ++transactions_;
    if (faults_.no_device || address != address_) {
        now_ += timing_.address_nack();
        ++failures_;
        return false;
    }
    now_ += full_length;
    if ((faults_.fail_every && transactions_ % faults_.fail_every == 0) || (is_read && faults_.fail_reads)) {
        ++failures_;
        return false;
    }
    return true;
}

int Bus::write_byte_data(std::uint8_t address, std::uint8_t reg, std::uint8_t value)
{
    if (!begin(address, timing_.write_byte_data(), false))
        return -1;
    device_.write(reg, value, now_);
    return 0;
}

int Bus::read_byte_data(std::uint8_t address, std::uint8_t reg)
{
    if (!begin(address, timing_.read_byte_data(), true))
        return -1;
    return device_.read(reg);
}

}  // namespace vpca
