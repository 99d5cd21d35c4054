#include "preload/settings.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "model/number.h"
#include "pca9685/registers.h"

namespace vpca {

namespace {

using enum SettingType;

constexpr std::uint64_t MAX_CLOCK_HZ = static_cast<std::uint64_t>(PCA9685_CLOCK_MAX_HZ);

const SettingInfo TABLE[] = {
    {"VPCA9685_TRACE", "--trace", "FILE", nullptr, nullptr, File, 0, 0, false, "", "none",
     "write every I2C transfer and sleep, with its bus time, to FILE", nullptr},
    {"VPCA9685_STOP_AFTER", "--stop-after", "N", nullptr, nullptr, Whole, 0, UINT64_MAX, false, "0", "0 (never)",
     "end the process (status 0, trace flushed) after N I2C transfers", nullptr},
    {"VPCA9685_STOP_SIGNAL", "--stop-signal", "S", nullptr, nullptr, Signal, 0, NSIG - 1, false, "0", "0 (exit)",
     "end it at that point by signal S instead (9: killed, as the program normally ends)", nullptr},
    {"VPCA9685_BUS_HZ", "--bus-hz", "HZ", nullptr, nullptr, Whole, 1000, 1000000, false, "100000", nullptr,
     "the SCL clock (the PCA9685 is specified up to fast-mode plus, 1 MHz)", nullptr},
    {"VPCA9685_PACED", "--unpaced", nullptr, "0", nullptr, Flag, 0, 1, false, "1", nullptr,
     "keep to bus time (0: as fast as the machine can)", nullptr},
    {"VPCA9685_OSC_HZ", "--osc-hz", "HZ", nullptr, nullptr, Frequency, 1, MAX_CLOCK_HZ, false, "25000000", nullptr,
     "the chip's oscillator (real ones: about 23 to 27 MHz)", nullptr},
    {"VPCA9685_EXTCLK_HZ", "--extclk-hz", "HZ", nullptr, nullptr, Frequency, 0, MAX_CLOCK_HZ, false, "0", "0 (none)",
     "a clock on the EXTCLK pin", nullptr},
    // A5-A0 select 0x40-0x7F.
    {"VPCA9685_ADDRESS", "--address", "A", nullptr, nullptr, Whole, 0x40, 0x7F, true, "0x7f", nullptr,
     "the address the chip answers at: one its pins A5-A0 can select",
     "an address the chip's pins A5-A0 can select, 0x40 to 0x7f, is accepted"},
    {"VPCA9685_BUS", "--bus", "N", nullptr, nullptr, Whole, 0, 255, false, "1", nullptr,
     "the /dev/i2c-N the chip sits behind, for programs that open it", nullptr},
    {"VPCA9685_STATE", "--state", "FILE", nullptr, nullptr, File, 0, 0, false, "", "none: a chip per process",
     "the chip lives in FILE, shared by every process that names it", nullptr},
    {"VPCA9685_VIEW", "--view", nullptr, "1", "--no-view", Flag, 0, 1, false, "0",
     "0 (1 when pca9685-virtual runs the exerciser)", "the live view, on the terminal (/dev/tty); none without one",
     nullptr},
    {"VPCA9685_SUMMARY", "--summary", "FILE", nullptr, nullptr, Output, 0, 0, false, "-",
     "- (standard error; empty when pca9685-virtual runs a COMMAND)",
     "where the chip's state goes when the process ends", nullptr},
    {"VPCA9685_FAIL_SETUP", "--fail-setup", nullptr, "1", nullptr, Flag, 0, 1, false, "0", nullptr,
     "wiringPiSetup fails", nullptr},
    {"VPCA9685_FAIL_OPEN", "--fail-open", nullptr, "1", nullptr, Flag, 0, 1, false, "0", nullptr,
     "/dev/i2c-N cannot be opened (ENOENT, as without I2C enabled)", nullptr},
    {"VPCA9685_NO_DEVICE", "--no-device", nullptr, "1", nullptr, Flag, 0, 1, false, "0", nullptr,
     "the bus opens, but no device answers", nullptr},
    {"VPCA9685_BUSY", "--busy", nullptr, "1", nullptr, Flag, 0, 1, false, "0", nullptr,
     "a kernel driver holds the chip's address: I2C_SLAVE to it fails with EBUSY (i2cdetect shows UU)", nullptr},
    {"VPCA9685_FAIL_EVERY", "--fail-every", "N", nullptr, nullptr, Whole, 0, UINT64_MAX, false, "0", "0 (none)",
     "every Nth transfer is lost on the wire (EREMOTEIO)", nullptr},
    {"VPCA9685_FAIL_READS", "--fail-reads", nullptr, "1", nullptr, Flag, 0, 1, false, "0", nullptr,
     "every transfer that reads is lost", nullptr},
    {"VPCA9685_RECORD", "--record-to", "FILE", nullptr, nullptr, File, 0, 0, false, "", "none",
     "with the recorder (pca9685-virtual --record) in place of the chip: the real bus's transfers, as a trace, to FILE",
     nullptr},
    {"VPCA9685_MARK_FIRST", "--mark-first", "K", nullptr, nullptr, Whole, 0, UINT64_MAX, false, "0", "0 (none)",
     "a trace line with the transfer count, resident memory and wall time after transfer K", nullptr},
    {"VPCA9685_MARK_EVERY", "--mark-every", "N", nullptr, nullptr, Whole, 0, UINT64_MAX, false, "0", "0 (none)",
     "and one every N transfers after it", nullptr},
};

const SettingInfo &info(const char *name)
{
    for (const SettingInfo &s : TABLE)
        if (std::strcmp(s.name, name) == 0)
            return s;
    std::abort();  // a name not in the table is the controller's own mistake
}

// The value set, or the table's default. Empty counts as unset, except for
// an output, where it means nowhere.
const char *value_of(const SettingInfo &s)
{
    const char *value = std::getenv(s.name);
    if (s.type == Output)
        return value ? value : s.fallback;
    return value && *value ? value : s.fallback;
}

[[noreturn]] void refuse(const SettingInfo &s, const char *value, const std::string &accepted)
{
    throw SettingError(std::string(s.name) + "=" + value + ": " + accepted);
}

std::uint64_t read_whole(const char *name)
{
    const SettingInfo &s = info(name);
    const char *value = value_of(s);
    std::uint64_t n = 0;
    if (!model::parse_whole(value, n) || n < s.min || n > s.max)
        refuse(s, value,
               s.accepted ? s.accepted
                          : "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max) +
                                " is accepted");
    return n;
}

bool read_flag(const char *name)
{
    const SettingInfo &s = info(name);
    const char *value = value_of(s);
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
        refuse(s, value, "0 or 1 is accepted");
    return value[0] == '1';
}

double read_frequency(const char *name)
{
    const SettingInfo &s = info(name);
    const char *value = value_of(s);
    const bool zero_allowed = s.min == 0;
    double x = 0;
    const char *end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, x);
    if (ec != std::errc() || ptr != end || !std::isfinite(x) || x > static_cast<double>(s.max) || x < 0 ||
        (x == 0 && !zero_allowed))
        refuse(s, value,
               std::string("a frequency in Hz ") + (zero_allowed ? "from 0 (none)" : "above 0") + " to " +
                   std::to_string(s.max) + " is accepted");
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

int read_signal(const char *name)
{
    const int sig = static_cast<int>(read_whole(name));
    if (sig && !ends_a_process(sig))
        refuse(info(name), value_of(info(name)),
               "0 (exit) or a signal that ends a process is accepted, not one that stops, continues or is ignored");
    return sig;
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

// One file under two names: the same place, or (a hard link) the same inode.
bool same_file(const std::string &a, const std::string &b)
{
    if (where(a) == where(b))
        return true;
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

std::span<const SettingInfo> setting_table() { return TABLE; }

std::string setting_range(const SettingInfo &s)
{
    const auto number = [&](std::uint64_t n) {
        if (!s.hex)
            return std::to_string(n);
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
        return std::string(text);
    };
    switch (s.type) {
    case File: return "a path";
    case Output: return "a path, - (standard error) or empty (nowhere)";
    case Whole: return s.max == UINT64_MAX ? "a whole number" : number(s.min) + " to " + number(s.max);
    case Flag: return "0 or 1";
    case Frequency: return (s.min == 0 ? std::string("0") : std::string("above 0")) + " to " + number(s.max) + " Hz";
    case Signal: return "0, or a signal that ends a process";
    }
    return "";
}

SettingError::SettingError(const std::string &what) : std::runtime_error(what) {}

Settings read_settings()
{
    Settings s;
    s.trace = value_of(info("VPCA9685_TRACE"));
    s.state = value_of(info("VPCA9685_STATE"));
    s.record = value_of(info("VPCA9685_RECORD"));
    s.stop_after = read_whole("VPCA9685_STOP_AFTER");
    s.stop_signal = read_signal("VPCA9685_STOP_SIGNAL");
    s.scl_hz = static_cast<unsigned>(read_whole("VPCA9685_BUS_HZ"));
    s.paced = read_flag("VPCA9685_PACED");
    s.view = read_flag("VPCA9685_VIEW");
    const char *summary = value_of(info("VPCA9685_SUMMARY"));
    s.summary_to_stderr = std::strcmp(summary, "-") == 0;
    if (!s.summary_to_stderr)
        s.summary = summary;  // empty: no summary
    s.fail_setup = read_flag("VPCA9685_FAIL_SETUP");
    s.fail_open = read_flag("VPCA9685_FAIL_OPEN");
    s.faults.no_device = read_flag("VPCA9685_NO_DEVICE");
    s.busy = read_flag("VPCA9685_BUSY");
    s.faults.fail_every = read_whole("VPCA9685_FAIL_EVERY");
    s.faults.fail_reads = read_flag("VPCA9685_FAIL_READS");
    s.device.oscillator_hz = read_frequency("VPCA9685_OSC_HZ");
    s.device.extclk_hz = read_frequency("VPCA9685_EXTCLK_HZ");
    s.address = static_cast<std::uint8_t>(read_whole("VPCA9685_ADDRESS"));
    s.bus_number = static_cast<unsigned>(read_whole("VPCA9685_BUS"));
    s.mark_first = read_whole("VPCA9685_MARK_FIRST");
    s.mark_every = read_whole("VPCA9685_MARK_EVERY");
    const std::pair<const char *, const std::string *> files[] = {
        {"VPCA9685_TRACE", &s.trace}, {"VPCA9685_SUMMARY", &s.summary}, {"VPCA9685_STATE", &s.state}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = i + 1; j < 3; ++j)
            if (!files[i].second->empty() && !files[j].second->empty() &&
                same_file(*files[i].second, *files[j].second))
                throw SettingError(std::string(files[i].first) + " and " + files[j].first + " both name " +
                                   *files[i].second + ": one would overwrite the other");
    return s;
}

}  // namespace vpca
