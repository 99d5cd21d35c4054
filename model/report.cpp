#include "model/report.h"

#include <cinttypes>
#include <cstdio>

#include "pca9685/registers.h"

namespace model {

namespace {

std::string flags(std::uint8_t value, const std::uint8_t *bits, const char *const *names, unsigned count)
{
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        if (value & bits[i]) {
            if (!out.empty())
                out += ' ';
            out += names[i];
        }
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::string mode1_flags(std::uint8_t mode1)
{
    static const std::uint8_t bits[] = {MODE1_RESTART, MODE1_EXTCLK, MODE1_AI,   MODE1_SLEEP,
                                        MODE1_SUB1,    MODE1_SUB2,   MODE1_SUB3, MODE1_ALLCALL};
    static const char *const names[] = {"RESTART", "EXTCLK", "AI", "SLEEP", "SUB1", "SUB2", "SUB3", "ALLCALL"};
    return flags(mode1, bits, names, 8);
}

std::string mode2_flags(std::uint8_t mode2)
{
    static const std::uint8_t bits[] = {MODE2_INVRT, MODE2_OCH, MODE2_OUTDRV};
    static const char *const names[] = {"INVRT", "OCH", "OUTDRV"};
    std::string out = flags(mode2, bits, names, 3);
    if (mode2 & MODE2_OUTNE_MASK)
        out += " OUTNE=" + std::to_string(mode2 & MODE2_OUTNE_MASK);
    return out;
}

std::string flag_legend(std::uint8_t mode1, std::uint8_t mode2)
{
    static const struct {
        bool mode2;
        std::uint8_t bit;
        const char *meaning;
    } flags[] = {
        {false, MODE1_RESTART, "RESTART: restart pending"},  {false, MODE1_EXTCLK, "EXTCLK: clock from the pin"},
        {false, MODE1_AI, "AI: register auto-increment"},    {false, MODE1_SLEEP, "SLEEP: oscillator off"},
        {false, MODE1_SUB1, "SUB1: answers SUBADR1"},         {false, MODE1_SUB2, "SUB2: answers SUBADR2"},
        {false, MODE1_SUB3, "SUB3: answers SUBADR3"},         {false, MODE1_ALLCALL, "ALLCALL: answers the all-call address"},
        {true, MODE2_INVRT, "INVRT: outputs inverted"},       {true, MODE2_OCH, "OCH: outputs change at each ACK"},
        {true, MODE2_OUTDRV, "OUTDRV: totem-pole outputs"},
    };
    std::string out;
    for (const auto &f : flags) {
        if (((f.mode2 ? mode2 : mode1) & f.bit) == 0)
            continue;
        if (!out.empty())
            out += "; ";
        out += f.meaning;
    }
    if (!(mode2 & MODE2_OUTDRV)) {
        if (!out.empty())
            out += "; ";
        out += "open-drain outputs";
    }
    return out;
}

namespace {

// One chip's registers and outputs.
std::string chip_summary(const Pca9685 &d, BusTime now)
{
    char line[160];
    std::string out;
    std::snprintf(line, sizeof line, "PRE_SCALE %u, clock %.0f Hz, output %.2f Hz (period %.2f us)\n",
                  d.reg(PCA9685_PRESCALE), d.clock_hz(), d.frequency_hz(), d.period_us());
    out += line;
    std::snprintf(line, sizeof line, "MODE1 0x%02x %s\nMODE2 0x%02x %s\n", d.mode1(),
                  mode1_flags(d.mode1()).c_str(), d.reg(PCA9685_MODE2), mode2_flags(d.reg(PCA9685_MODE2)).c_str());
    out += line;
    out += std::string("outputs ") + outputs_text(d.outputs(now)) + "\n";
    std::snprintf(line, sizeof line, "ignored writes %" PRIu64 "\n", d.ignored_writes());
    out += line;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const Channel c = d.channel(n);
        std::snprintf(line, sizeof line, "LED%u on=%u off=%u%s%s high %.2f us duty %.2f%%\n", n, c.on, c.off,
                      c.full_on ? " full-on" : "", c.full_off ? " full-off" : "", d.high_time_us(n),
                      100.0 * c.high_counts / PCA9685_COUNTS);
        out += line;
    }
    return out;
}

// The addresses beside its own that a chip answers at now.
std::string also_answers(const Pca9685 &d)
{
    const struct {
        std::uint8_t reg, enable;
        const char *name;
    } others[] = {{PCA9685_ALLCALLADR, MODE1_ALLCALL, "all-call"},
                  {PCA9685_SUBADR1, MODE1_SUB1, "SUBADR1"},
                  {PCA9685_SUBADR2, MODE1_SUB2, "SUBADR2"},
                  {PCA9685_SUBADR3, MODE1_SUB3, "SUBADR3"}};
    std::string out;
    char text[32];
    for (const auto &o : others)
        if (d.mode1() & o.enable) {
            std::snprintf(text, sizeof text, "%s%s 0x%02x", out.empty() ? "" : ", ", o.name, d.reg(o.reg) >> 1);
            out += text;
        }
    return out.empty() ? "no other address" : out;
}

}  // namespace

std::string summary(const Bus &bus)
{
    char line[200];
    std::string out;
    if (bus.chip_count() == 1) {
        std::snprintf(line, sizeof line,
                      "virtual PCA9685 at 0x%02x: %" PRIu64 " transactions (%" PRIu64
                      " failed)\nbus time %.6f s at SCL %u Hz\n",
                      bus.address(), bus.transfers(), bus.failures(), bus.now() / 1e9, bus.scl_hz());
        return line + chip_summary(bus.device(), bus.now());
    }
    std::snprintf(line, sizeof line,
                  "virtual PCA9685 bus of %zu chips: %" PRIu64 " transactions (%" PRIu64
                  " failed)\nbus time %.6f s at SCL %u Hz\n",
                  bus.chip_count(), bus.transfers(), bus.failures(), bus.now() / 1e9, bus.scl_hz());
    out += line;
    for (std::size_t i = 0; i < bus.chip_count(); ++i) {
        const ChipSpec &c = bus.spec(i);
        std::size_t alike = 0;
        for (std::size_t j = 0; j < bus.chip_count(); ++j)
            alike += bus.spec(j).address == c.address;
        std::snprintf(line, sizeof line, "\nchip at 0x%02x, oscillator %.0f Hz%s; answers %s%s\n", c.address,
                      c.oscillator_hz, c.extclk_hz > 0 ? (", EXTCLK " + std::to_string(static_cast<long long>(c.extclk_hz)) + " Hz").c_str() : "",
                      also_answers(bus.chip(i)).c_str(),
                      alike > 1 ? "\nclash: another chip answers at this address too; both acknowledge, and "
                                  "what is read is the AND of their bytes"
                                : "");
        out += line;
        out += chip_summary(bus.chip(i), bus.now());
    }
    return out;
}

}  // namespace model
