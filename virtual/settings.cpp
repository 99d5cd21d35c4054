#include "settings.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vpca {

namespace {

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

[[noreturn]] void refuse(const char *name, const char *value, const std::string &accepted)
{
    throw SettingError(std::string(name) + "=" + value + ": " + accepted);
}

std::uint64_t whole(const char *name, std::uint64_t fallback, std::uint64_t min = 0, std::uint64_t max = UINT64_MAX,
                    const char *accepted = nullptr)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    std::uint64_t n = 0;
    if (!parse_whole(value, n) || n < min || n > max)
        refuse(name, value,
               accepted ? accepted
                        : "a whole number from " + std::to_string(min) + " to " + std::to_string(max) + " is accepted");
    return n;
}

bool flag(const char *name, bool fallback)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
        refuse(name, value, "0 or 1 is accepted");
    return value[0] == '1';
}

double frequency(const char *name, double fallback, bool zero_allowed)
{
    const char *value = env(name);
    if (!value)
        return fallback;
    double x = 0;
    const char *end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, x);
    // Up to 50 MHz, the most the chip's EXTCLK input takes.
    if (ec != std::errc() || ptr != end || !std::isfinite(x) || x > 50e6 || x < 0 || (x == 0 && !zero_allowed))
        refuse(name, value,
               std::string("a frequency in Hz ") + (zero_allowed ? "from 0 (none)" : "above 0") + " to 50000000 is accepted");
    return x;
}

// Signals whose default action ends the process.
bool ends_a_process(int sig)
{
    switch (sig) {
    case SIGCHLD: case SIGCONT: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
    case SIGWINCH:
        return false;
    default: return sig > 0 && sig < NSIG;
    }
}

// The path the name will reach, as far as it can be known before it exists.
std::string where(const std::string &path)
{
    if (char *real = realpath(path.c_str(), nullptr)) {
        std::string r = real;
        std::free(real);
        return r;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        std::string r = std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
        std::free(real);
        return r;
    }
    return path;
}

}  // namespace

SettingError::SettingError(const std::string &what) : std::runtime_error(what) {}

bool parse_whole(const char *text, std::uint64_t &value)
{
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    const char *end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value, base);
    return text != end && ec == std::errc() && ptr == end;
}


Settings read_settings()
{
    Settings s;
    if (const char *t = env("VPCA9685_TRACE"))
        s.trace = t;
    if (const char *t = env("VPCA9685_STATE"))
        s.state = t;
    s.stop_after = whole("VPCA9685_STOP_AFTER", 0);
    s.stop_signal = static_cast<int>(whole("VPCA9685_STOP_SIGNAL", 0, 0, NSIG - 1));
    if (s.stop_signal && !ends_a_process(s.stop_signal))
        refuse("VPCA9685_STOP_SIGNAL", env("VPCA9685_STOP_SIGNAL"),
               "0 (exit) or a signal that ends a process is accepted, not one that stops, continues or is ignored");
    s.scl_hz = static_cast<unsigned>(whole("VPCA9685_BUS_HZ", 100000, 1000, 5000000));
    s.paced = flag("VPCA9685_PACED", true);
    s.view = flag("VPCA9685_VIEW", false);
    if (const char *value = std::getenv("VPCA9685_SUMMARY")) {
        s.summary_to_stderr = std::strcmp(value, "-") == 0;
        if (!s.summary_to_stderr)
            s.summary = value;  // empty: no summary
    }
    s.fail_setup = flag("VPCA9685_FAIL_SETUP", false);
    s.fail_open = flag("VPCA9685_FAIL_OPEN", false);
    s.faults.no_device = flag("VPCA9685_NO_DEVICE", false);
    s.faults.fail_every = whole("VPCA9685_FAIL_EVERY", 0);
    s.faults.fail_reads = flag("VPCA9685_FAIL_READS", false);
    s.device.oscillator_hz = frequency("VPCA9685_OSC_HZ", 25e6, false);
    s.device.extclk_hz = frequency("VPCA9685_EXTCLK_HZ", 0, true);
    // A5-A0 select 0x40-0x7F.
    s.address = static_cast<std::uint8_t>(whole("VPCA9685_ADDRESS", Bus::DEFAULT_ADDRESS, 0x40, 0x7F,
                                                "an address the chip's pins A5-A0 can select, 0x40 to 0x7f, is accepted"));
    s.bus_number = static_cast<unsigned>(whole("VPCA9685_BUS", 1, 0, 255));
    s.mark_first = whole("VPCA9685_MARK_FIRST", 0);
    s.mark_every = whole("VPCA9685_MARK_EVERY", 0);
    const std::pair<const char *, const std::string *> files[] = {
        {"VPCA9685_TRACE", &s.trace}, {"VPCA9685_SUMMARY", &s.summary}, {"VPCA9685_STATE", &s.state}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = i + 1; j < 3; ++j)
            if (!files[i].second->empty() && !files[j].second->empty() &&
                where(*files[i].second) == where(*files[j].second))
                throw SettingError(std::string(files[i].first) + " and " + files[j].first + " both name " +
                                   *files[i].second + ": one would overwrite the other");
    return s;
}

}  // namespace vpca
