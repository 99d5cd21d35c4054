#include "settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vpca {

namespace {

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::uint64_t env_number(const char *name, std::uint64_t fallback)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 0);
    if (errno || *end) {
        std::fprintf(stderr, "virtual PCA9685: %s=%s is not a number, using %" PRIu64 "\n", name, value, fallback);
        return fallback;
    }
    return n;
}

double env_real(const char *name, double fallback)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    char *end = nullptr;
    const double x = std::strtod(value, &end);
    if (*end || !(x >= 0)) {
        std::fprintf(stderr, "virtual PCA9685: %s=%s is not a frequency, using %g\n", name, value, fallback);
        return fallback;
    }
    return x;
}

bool env_flag(const char *name, bool fallback) { return env_number(name, fallback) != 0; }

}  // namespace

Settings read_settings()
{
    Settings s;
    if (const char *t = env("VPCA9685_TRACE"))
        s.trace = t;
    s.stop_after = env_number("VPCA9685_STOP_AFTER", 0);
    s.stop_signal = static_cast<int>(env_number("VPCA9685_STOP_SIGNAL", 0));
    s.scl_hz = static_cast<unsigned>(env_number("VPCA9685_BUS_HZ", 100000));
    if (s.scl_hz < 1000 || s.scl_hz > 5000000) {
        std::fprintf(stderr, "virtual PCA9685: VPCA9685_BUS_HZ out of range, using 100000\n");
        s.scl_hz = 100000;
    }
    s.paced = env_flag("VPCA9685_PACED", true);
    s.view = env_flag("VPCA9685_VIEW", false);
    if (const char *value = std::getenv("VPCA9685_SUMMARY")) {
        s.summary_to_stderr = std::strcmp(value, "-") == 0;
        if (!s.summary_to_stderr)
            s.summary = value;  // empty: no summary
    }
    s.fail_setup = env_flag("VPCA9685_FAIL_SETUP", false);
    s.fail_open = env_flag("VPCA9685_FAIL_OPEN", false);
    s.faults.no_device = env_flag("VPCA9685_NO_DEVICE", false);
    s.faults.fail_every = env_number("VPCA9685_FAIL_EVERY", 0);
    s.faults.fail_reads = env_flag("VPCA9685_FAIL_READS", false);
    s.device.oscillator_hz = env_real("VPCA9685_OSC_HZ", 25e6);
    s.device.extclk_hz = env_real("VPCA9685_EXTCLK_HZ", 0);
    s.address = static_cast<std::uint8_t>(env_number("VPCA9685_ADDRESS", Bus::DEFAULT_ADDRESS) & 0x7F);
    s.mark_first = env_number("VPCA9685_MARK_FIRST", 0);
    s.mark_every = env_number("VPCA9685_MARK_EVERY", 0);
    return s;
}

}  // namespace vpca
