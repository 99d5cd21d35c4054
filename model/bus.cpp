#include "model/bus.h"

#include "pca9685/registers.h"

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

Chips::Chips(std::vector<ChipSpec> specs) : specs_(std::move(specs))
{
    chips_.reserve(specs_.size());
    for (const ChipSpec &s : specs_)
        chips_.emplace_back(Pca9685::Config{.oscillator_hz = s.oscillator_hz, .extclk_hz = s.extclk_hz});
    all_ = chips_.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << chips_.size()) - 1;
    readdress();
}

void Chips::readdress()
{
    answering_ = {};
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        Pca9685 &c = chips_[i];
        c.take_addresses_moved();
        answering_[specs_[i].address & 0x7F] |= bit;
        // The address registers hold the 8-bit form: bits 7:1.
        const struct {
            std::uint8_t reg, enable;
        } others[] = {{PCA9685_ALLCALLADR, MODE1_ALLCALL},
                      {PCA9685_SUBADR1, MODE1_SUB1},
                      {PCA9685_SUBADR2, MODE1_SUB2},
                      {PCA9685_SUBADR3, MODE1_SUB3}};
        for (const auto &o : others)
            if (c.mode1() & o.enable)
                answering_[c.reg(o.reg) >> 1] |= bit;
    }
    // The general call is every chip's, for its software reset.
    answering_[0] = all_;
}

void Chips::readdress_if_moved(std::uint64_t chips)
{
    bool moved = false;
    for (; chips; chips &= chips - 1)
        moved = chips_[static_cast<std::size_t>(__builtin_ctzll(chips))].take_addresses_moved() || moved;
    if (moved)
        readdress();
}

Clocked Chips::clock(const SmbusTiming &timing, BusTime start, Message *messages, std::size_t count,
                     Unanswered unanswered)
{
    std::size_t clocked = 0;
    std::uint64_t reached = 0;
    for (std::size_t m = 0; m < count; ++m) {
        const Message &msg = messages[m];
        ++clocked;
        std::uint64_t listening = 0;
        for (std::uint64_t a = answering_[msg.address & 0x7F]; a; a &= a - 1) {
            const auto i = static_cast<std::size_t>(__builtin_ctzll(a));
            if (chips_[i].select(msg.address, msg.read, specs_[i].address))
                listening |= std::uint64_t{1} << i;
        }
        if (!listening) {
            if (unanswered == Unanswered::PassedOver) {
                clocked += msg.length;
                continue;
            }
            return {-ENXIO, clocked, m + 1, reached};
        }
        reached |= listening;
        // One chip, the common case, byte by byte on its own.
        if (!(listening & (listening - 1))) {
            Pca9685 &chip = chips_[static_cast<std::size_t>(__builtin_ctzll(listening))];
            for (std::size_t k = 0; k < msg.length; ++k) {
                ++clocked;
                if (msg.read) {
                    msg.data[k] = chip.send();
                } else if (!chip.receive(msg.data[k], Bus::later(start, timing.byte_end(clocked, m)))) {
                    readdress_if_moved(reached);
                    if (unanswered == Unanswered::Ends)
                        return {-EREMOTEIO, clocked, m + 1, reached};
                    // Another device on the bus took it: the chip listens
                    // again from the next START.
                    clocked += msg.length - k - 1;
                    break;
                }
            }
            if (!msg.read)
                readdress_if_moved(listening);
            continue;
        }
        for (std::size_t k = 0; k < msg.length; ++k) {
            ++clocked;
            const BusTime at = Bus::later(start, timing.byte_end(clocked, m));
            std::uint64_t acked = 0;
            std::uint8_t line = 0xFF;  // pulled up; any chip driving a 0 wins
            for (std::uint64_t l = listening; l; l &= l - 1) {
                const auto i = static_cast<std::size_t>(__builtin_ctzll(l));
                if (msg.read)
                    line &= chips_[i].send();
                else if (chips_[i].receive(msg.data[k], at))
                    acked |= std::uint64_t{1} << i;
            }
            if (msg.read) {
                msg.data[k] = line;
                continue;
            }
            listening = acked;
            if (!listening) {
                readdress_if_moved(reached);
                if (unanswered == Unanswered::Ends)
                    return {-EREMOTEIO, clocked, m + 1, reached};
                clocked += msg.length - k - 1;
                break;
            }
        }
        // A chip that moved its own sub- or all-call address answers at the
        // new one from the next START on.
        if (!msg.read)
            readdress_if_moved(listening);
    }
    return {0, clocked, count, reached};
}

void Chips::stop(std::uint64_t reached, BusTime at)
{
    for (std::uint64_t r = reached; r; r &= r - 1)
        chips_[static_cast<std::size_t>(__builtin_ctzll(r))].stop(at);
    // A software reset puts every address back to power-on.
    readdress_if_moved(reached);
}

namespace {

std::vector<ChipSpec> one_chip(Pca9685::Config device, std::uint8_t address)
{
    return {ChipSpec{.address = address, .oscillator_hz = device.oscillator_hz, .extclk_hz = device.extclk_hz}};
}

}  // namespace

Bus::Bus(std::vector<ChipSpec> chips, unsigned scl_hz, Faults faults)
    : scl_hz_(scl_hz), timing_(scl_hz), faults_(faults), chips_(std::move(chips))
{
}

Bus::Bus(unsigned scl_hz, Pca9685::Config device, Faults faults, std::uint8_t address)
    : Bus(one_chip(device, address), scl_hz, faults)
{
}

Bus::Image Bus::image() const
{
    Image i{.chips = {}, .now = now_, .transfers = transfers_, .failures = failures_};
    i.chips.reserve(chips_.size());
    for (std::size_t c = 0; c < chips_.size(); ++c)
        i.chips.push_back(chips_[c].image());
    return i;
}

void Bus::restore(const Image &i)
{
    for (std::size_t c = 0; c < chips_.size() && c < i.chips.size(); ++c)
        chips_[c].restore(i.chips[c]);
    chips_.readdress();
    now_ = i.now;
    transfers_ = i.transfers;
    failures_ = i.failures;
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
    // Injected faults: the transfer runs its whole length and no chip ever
    // takes it.
    if (!faults_.no_device &&
        ((faults_.fail_every && transfers_ % faults_.fail_every == 0) || (is_read && faults_.fail_reads))) {
        now_ = later(now_, timing_.transfer(bytes, count));
        ++failures_;
        wire_ = {bytes, true};
        return -EREMOTEIO;
    }
    Clocked c{-ENXIO, 1, 1, 0};
    if (!faults_.no_device)
        c = chips_.clock(timing_, now_, messages, count);
    now_ = later(now_, timing_.transfer(c.bytes, c.messages));
    chips_.stop(c.reached, now_);
    reached_ |= c.reached;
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
