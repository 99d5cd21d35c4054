#include "explain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "model/device.h"
#include "pca9685/registers.h"
#include "model/report.h"

namespace probe {

namespace {

std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

std::string checks(unsigned address, unsigned bus)
{
    return "check the wiring (SDA, SCL, GND), the board's VCC (3.3 V logic supply) and the six address jumpers "
           "A0-A5 (all bridged: 0x7f; none: 0x40) for " + hex(address) +
           "; see what answers with: i2cdetect -y -a " + std::to_string(bus);
}

}  // namespace

std::string open_failure(int error, const std::string &device, unsigned address, unsigned bus)
{
    switch (error) {
    case ENOENT:
        return "no bus device: " + device +
               " does not exist. Enable I2C (sudo raspi-config nonint do_i2c 0, or dtparam=i2c_arm=on in "
               "/boot/firmware/config.txt, and reboot) and load i2c-dev (sudo modprobe i2c-dev)";
    case EACCES:
    case EPERM:
        return "no permission on " + device + ": join the group that owns it (sudo usermod -aG i2c \"$USER\", "
               "then log in again), or run as root";
    case EBUSY:
        return "address " + hex(address) + " on " + device +
               " is held by a kernel driver (i2cdetect shows UU there): remove the device-tree overlay that "
               "binds it, or unbind the driver";
    default:
        return "cannot use " + device + " at " + hex(address) + ": " + std::strerror(error) + "; " +
               checks(address, bus);
    }
}

std::string no_answer(int error, const std::string &device, unsigned address, unsigned bus)
{
    return "nothing acknowledges at " + hex(address) + " on " + device + " (" + std::strerror(error) + "): " +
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
    std::snprintf(line, sizeof line, "all-call 0x%02x (%s), sub-addresses 0x%02x 0x%02x 0x%02x\n", r.allcalladr >> 1,
                  (r.mode1 & MODE1_ALLCALL) ? "answering" : "off", r.subadr[0] >> 1, r.subadr[1] >> 1,
                  r.subadr[2] >> 1);
    out += line;
    const double period_us = 1e6 / hz;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const unsigned b = n * PCA9685_NUMREGS_PER_CHANNEL;
        const model::Channel c = model::channel_from_registers(r.led[b], r.led[b + 1], r.led[b + 2], r.led[b + 3]);
        std::snprintf(line, sizeof line, "LED%-2u on %4u off %4u%-9s duty %6.2f%%  high %7.1f us\n", n, c.on & 0xFFF,
                      c.off & 0xFFF, c.full_off ? " full-off" : c.full_on ? " full-on" : "",
                      100.0 * c.high_counts / PCA9685_COUNTS, c.high_counts * period_us / PCA9685_COUNTS);
        out += line;
    }
    return out;
}

}  // namespace probe
