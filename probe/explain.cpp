#include "explain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "model/device.h"
#include "pca9685/registers.h"
#include "model/number.h"
#include "model/report.h"

namespace probe {

namespace {

using model::hex_of;

// i2cdetect is in /usr/sbin, which a user's PATH on Debian leaves out.
std::string i2cdetect(unsigned bus) { return "/usr/sbin/i2cdetect -y -a " + std::to_string(bus); }

std::string checks(unsigned address, unsigned bus)
{
    return "check the wiring (SDA, SCL, GND), the board's VCC (3.3 V logic supply) and the six address jumpers "
           "A0-A5 (all bridged: 0x7f; none: 0x40) for " + hex_of(address) +
           "; see what answers with: " + i2cdetect(bus);
}

// "A0, A2 and A5".
std::string pins(unsigned bits)
{
    std::vector<std::string> names;
    for (unsigned b = 0; b < 6; ++b)
        if (bits >> b & 1)
            names.push_back({'A', static_cast<char>('0' + b)});
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// A chip's all-call and sub-addresses (7 bits), each with the MODE1 bit
// that makes it answer.
struct Extra {
    const char *name;
    unsigned address;
    bool on;
};
std::array<Extra, 4> extras(const Registers &r)
{
    const auto seven = [](std::uint8_t reg) { return static_cast<unsigned>(reg >> 1); };
    return {{{"the all-call address", seven(r.allcalladr), (r.mode1 & MODE1_ALLCALL) != 0},
             {"sub-address 1", seven(r.subadr[0]), (r.mode1 & MODE1_SUB1) != 0},
             {"sub-address 2", seven(r.subadr[1]), (r.mode1 & MODE1_SUB2) != 0},
             {"sub-address 3", seven(r.subadr[2]), (r.mode1 & MODE1_SUB3) != 0}}};
}

}  // namespace

std::string open_failure(int error, const std::string &device, unsigned address, unsigned bus,
                         const Machine &machine)
{
    char client[16];  // the kernel's name for the device at the address
    std::snprintf(client, sizeof client, "%u-%04x", bus, address);
    switch (error) {
    case ENOENT:
        if (!machine.raspberry_pi)
            // The commands on lines of their own, to be typed as they
            // stand from where the probe was run.
            return "no bus device: " + device +
                   " does not exist, and this machine is not a Raspberry Pi: run the programs on the virtual "
                   "PCA9685 instead, as\n  " + machine.tools + "pca9685-virtual -- " + machine.tools +
                   "pca9685-probe\n  " + machine.tools +
                   "pca9685-exercise-virtual\n(or load i2c-dev for an I2C adapter of this machine's: sudo "
                   "modprobe i2c-dev)";
        return "no bus device: " + device +
               " does not exist. Enable I2C (sudo raspi-config nonint do_i2c 0, or dtparam=i2c_arm=on in "
               "/boot/firmware/config.txt, and reboot) and load i2c-dev (sudo modprobe i2c-dev)";
    case EACCES:
    case EPERM:
        return "no permission on " + device + ": join the group that owns it (sudo usermod -aG i2c \"$USER\", "
               "then log in again), or run as root";
    case EBUSY:
        if (!machine.driver.empty())
            return "address " + hex_of(address) + " on " + device + " is held by the kernel driver " + machine.driver +
                   " (i2cdetect shows UU there): remove the dtoverlay line that binds it from "
                   "/boot/firmware/config.txt (for a PCA9685, dtoverlay=i2c-pwm-pca9685a) and reboot, or unbind "
                   "it now: echo " + client + " | sudo tee /sys/bus/i2c/drivers/" + machine.driver + "/unbind";
        return "address " + hex_of(address) + " on " + device +
               " is held by a kernel driver (i2cdetect shows UU there): for a PCA9685, pca9685-pwm, which "
               "dtoverlay=i2c-pwm-pca9685a in /boot/firmware/config.txt binds: remove that line and reboot, or "
               "unbind the driver from " + client + " in /sys/bus/i2c/drivers";
    default:
        return "cannot use " + device + " at " + hex_of(address) + ": " + std::strerror(error) + "; " +
               checks(address, bus);
    }
}

std::string no_answer(int error, const std::string &device, unsigned address, unsigned bus)
{
    return "nothing acknowledges at " + hex_of(address) + " on " + device + " (" + std::strerror(error) + "): " +
           checks(address, bus);
}

std::string describe(const Registers &r)
{
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "MODE1 0x%02x %s\n", r.mode1, model::mode1_flags(r.mode1).c_str());
    out += line;
    std::snprintf(line, sizeof line, "MODE2 0x%02x %s: %s, outputs change %s%s\n", r.mode2,
                  model::mode2_flags(r.mode2).c_str(), (r.mode2 & MODE2_OUTDRV) ? "totem pole" : "open drain",
                  (r.mode2 & MODE2_OCH) ? "at each ACK" : "at the STOP",
                  (r.mode2 & MODE2_INVRT) ? ", inverted" : "");
    out += line;
    const double hz = model::frequency_for(r.prescale, PCA9685_OSC_HZ);
    std::snprintf(line, sizeof line, "PRE_SCALE %u: %.2f Hz at the nominal 25 MHz oscillator (period %.1f us)\n",
                  r.prescale, hz, 1e6 / hz);
    out += line;
    const char *outputs = (r.mode1 & MODE1_SLEEP)     ? "stopped: SLEEP set (oscillator off)"
                          : (r.mode1 & MODE1_EXTCLK)  ? "clocked from the EXTCLK pin (its rate cannot be read)"
                          : (r.mode1 & MODE1_RESTART) ? "held: RESTART pending (channels stopped by a sleep)"
                                                      : "running";
    out += std::string("outputs ") + outputs + "\n";
    const auto e = extras(r);
    std::snprintf(line, sizeof line, "all-call 0x%02x (%s), sub-addresses 0x%02x (%s) 0x%02x (%s) 0x%02x (%s)\n",
                  e[0].address, e[0].on ? "answering" : "off", e[1].address, e[1].on ? "answering" : "off",
                  e[2].address, e[2].on ? "answering" : "off", e[3].address, e[3].on ? "answering" : "off");
    out += line;
    const double period_us = 1e6 / hz;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const unsigned b = n * PCA9685_NUMREGS_PER_CHANNEL;
        const model::Channel c = model::channel_from_registers(r.led[b], r.led[b + 1], r.led[b + 2], r.led[b + 3]);
        std::snprintf(line, sizeof line, "LED%-2u on %4u off %4u%-9s duty %6.2f%%  high %7.1f us\n", n, c.on, c.off, c.full_off ? " full-off" : c.full_on ? " full-on" : "",
                      100.0 * c.high_counts / PCA9685_COUNTS, c.high_counts * period_us / PCA9685_COUNTS);
        out += line;
    }
    return out;
}

bool looks_like_pca9685(const Registers &r)
{
    return (r.mode2 & MODE2_RESERVED) == 0 && r.subadr[0] == SUBADR1_POWER_ON && r.subadr[1] == SUBADR2_POWER_ON &&
           r.subadr[2] == SUBADR3_POWER_ON && r.allcalladr == ALLCALLADR_POWER_ON && r.prescale >= PCA9685_PRESCALE_MIN;
}

bool looks_like_a_clash(const Registers &r)
{
    Registers one = r;
    one.prescale = PCA9685_PRESCALE_MIN;
    return r.prescale < PCA9685_PRESCALE_MIN && looks_like_pca9685(one);
}

namespace {

// The jumpers A0-A5 that select an address: "A0 and A2 bridged", or
// "no jumper bridged" (0x40).
std::string jumpers(unsigned address)
{
    const unsigned bits = address & 0x3F;
    return bits ? pins(bits) + " bridged" : "no jumper bridged";
}

// Whether the address is an all-call or sub-address a PCA9685 that
// answered elsewhere has enabled: then what answers there is that chip.
bool another_address(const std::vector<Answer> &answers, unsigned address)
{
    for (const Answer &c : answers)
        if (c.read && looks_like_pca9685(c.r) && c.address != address)
            for (const Extra &e : extras(c.r))
                if (e.on && e.address == address)
                    return true;
    return false;
}

// What answered at an address, in words: a PCA9685 (with its jumpers), a
// clash, another's all-call or sub-address, or another chip.
std::string what_answered(const std::vector<Answer> &answers, const Answer &a)
{
    if (a.busy)
        return "held by a kernel driver (UU)";
    // Another address of every chip that has it enabled: of one, or of
    // several (the all-call address of every board at power-on).
    std::string name;
    std::vector<unsigned> of;
    for (const Answer &c : answers)
        if (c.read && looks_like_pca9685(c.r) && c.address != a.address && !another_address(answers, c.address))
            for (const Extra &e : extras(c.r))
                if (e.on && e.address == a.address) {
                    name = e.name;
                    of.push_back(c.address);
                }
    if (of.size() == 1)
        return name + " of the PCA9685 at " + hex_of(of[0]);
    if (!of.empty()) {
        std::string list;
        for (std::size_t i = 0; i < of.size(); ++i)
            list += (i ? i + 1 == of.size() ? " and " : ", " : "") + hex_of(of[i]);
        return name + " of the PCA9685s at " + list + ": a write there reaches them all";
    }
    if (a.read && looks_like_pca9685(a.r))
        return "a PCA9685, " + jumpers(a.address);
    if (a.read && looks_like_a_clash(a.r)) {
        char says[200];
        std::snprintf(says, sizeof says,
                      "two PCA9685s or more, jumpered alike (%s): PRE_SCALE reads %u, below the 3 a chip holds, "
                      "as the AND of their bytes on the open-drain bus",
                      jumpers(a.address).c_str(), a.r.prescale);
        return says;
    }
    return a.read ? "another chip: its registers are not a PCA9685's" : "another chip: its registers do not read";
}

}  // namespace

std::string listing(const std::vector<Answer> &answers)
{
    std::string out;
    for (const Answer &a : answers)
        out += "\n  " + hex_of(a.address) + ": " + what_answered(answers, a);
    return out;
}

bool several_boards(const std::vector<Answer> &answers, unsigned wanted)
{
    for (const Answer &a : answers) {
        if (a.address == wanted) {
            if (a.read && looks_like_a_clash(a.r))
                return true;
            continue;
        }
        const std::string what = what_answered(answers, a);
        if (what.rfind("a PCA9685", 0) == 0 || what.rfind("two PCA9685s", 0) == 0)
            return true;
    }
    return false;
}

std::string search(const std::vector<Answer> &answers, unsigned wanted, const std::string &device, unsigned bus)
{
    // Every PCA9685 that answered, and the addresses that are one of its
    // all-call and sub-addresses rather than its own.
    std::vector<const Answer *> chips;
    for (const Answer &a : answers)
        if (a.read && looks_like_pca9685(a.r))
            chips.push_back(&a);
    const auto extra_of = [&](unsigned address, std::string &what) {
        for (const Answer *c : chips)
            for (const Extra &e : extras(c->r))
                if (c->address != address && e.on && e.address == address) {
                    what = std::string(e.name) + " of the PCA9685 at " + hex_of(c->address);
                    return true;
                }
        return false;
    };
    std::string out = "looked at " + hex_of(0x40) + "-" + hex_of(0x7F) + " on " + device +
                      " (a scan as i2cdetect makes it, then register reads where something answered):" +
                      listing(answers);
    std::vector<unsigned> own;
    for (const Answer &a : answers) {
        std::string what;
        if (!a.busy && !extra_of(a.address, what) && a.read && looks_like_pca9685(a.r))
            own.push_back(a.address);
    }
    if (answers.empty())
        return out + "\n  nothing answers at all: " + checks(wanted, bus);
    if (own.empty())
        return out + "\nno PCA9685 among them: " + checks(wanted, bus);
    std::string advice;
    for (unsigned at : own) {
        const unsigned bridge = wanted & ~at & 0x3F, open = at & ~wanted & 0x3F;
        advice += "\nthe PCA9685 answers at " + hex_of(at) + ", not at " + hex_of(wanted) + ": ";
        if (at == (ALLCALLADR_POWER_ON >> 1))
            advice += "its pins select the all-call address, which the datasheet says no chip should have as its own; ";
        advice += "to move it to " + hex_of(wanted);
        if (bridge)
            advice += ", bridge " + pins(bridge);
        if (open)
            advice += std::string(bridge ? " and" : ",") + " open " + pins(open);
        advice += " (bridged: 1, open: 0); or look at it where it is: pca9685-probe --address " + hex_of(at);
    }
    return out + advice;
}

}  // namespace probe
