#include "expected_traffic.h"

namespace expected {

Transactions channel_update(unsigned channel, unsigned on, unsigned off)
{
    const auto base = static_cast<std::uint8_t>(0x06 + 4 * channel);
    return {Transaction::write(base, on & 0xFF), Transaction::write(base + 1, (on >> 8) & 0xFF),
            Transaction::write(base + 2, off & 0xFF), Transaction::write(base + 3, (off >> 8) & 0xFF)};
}

Transactions frequency(std::uint8_t prescale, std::uint8_t mode)
{
    // Sleep (RESTART not written), prescale, old mode back, 2 ms for the
    // oscillator, then RESTART | AI | ALLCALL.
    return {Transaction::read(0x00, mode),
            Transaction::write(0x00, static_cast<std::uint8_t>((mode & 0x7F) | 0x10)),
            Transaction::write(0xFE, prescale),
            Transaction::write(0x00, mode),
            Transaction::delay(2),
            Transaction::write(0x00, static_cast<std::uint8_t>(mode | 0xA1))};
}

Transactions startup()
{
    Transactions t{Transaction::write(0x00, 0x00)};
    // 330 Hz, corrected by 0.92: round(25 MHz / (4096 * 303.6 Hz)) - 1 = 19.
    for (const Transaction &x : frequency(19, 0x00))
        t.push_back(x);
    return t;
}

namespace {

// The pattern as data: a sweep writes one channel per step; a ramp writes
// the held channel with 0 and then the ramped one, at every step.
struct Phase {
    int held;  // -1: none
    unsigned channel;
    unsigned first, last;  // inclusive, either direction
};

const Phase PATTERN[] = {
    {-1, 6, 675, 3378},  {-1, 7, 675, 3378},  {-1, 8, 675, 3378},  {-1, 9, 675, 3378},
    {-1, 10, 675, 3378}, {-1, 11, 675, 3378}, {-1, 0, 4095, 4095}, {1, 2, 0, 4094},
    {1, 2, 4095, 1},     {2, 1, 0, 4094},     {2, 1, 4095, 1},     {-1, 5, 4095, 4095},
    {3, 4, 0, 4094},     {3, 4, 4095, 1},     {4, 3, 0, 4094},     {4, 3, 4095, 1},
};

// The channel writes of one pass: (channel, off-count), on-count 0.
struct ChannelWrite {
    unsigned channel;
    unsigned off;
};

std::vector<ChannelWrite> pass_channel_writes()
{
    std::vector<ChannelWrite> writes;
    for (const Phase &p : PATTERN) {
        const int step = p.last >= p.first ? 1 : -1;
        for (int v = static_cast<int>(p.first);; v += step) {
            if (p.held >= 0)
                writes.push_back({static_cast<unsigned>(p.held), 0});
            writes.push_back({p.channel, static_cast<unsigned>(v)});
            if (v == static_cast<int>(p.last))
                break;
        }
    }
    return writes;
}

}  // namespace

Transactions pass()
{
    Transactions t;
    for (const ChannelWrite &w : pass_channel_writes())
        for (const Transaction &x : channel_update(w.channel, 0, w.off))
            t.push_back(x);
    return t;
}

}  // namespace expected
