/*
 * Turns named text values, from the environment or another source, into one checked Settings. A
 * single compile-time table gives each setting its variable, target field, type, range and
 * default. read_settings walks that table in order, and fill picks a reader by the type of the
 * row's field; a value that does not pass ends the read with a SettingError. Checks that involve
 * several settings run only after the whole table is read. The same rows also answer questions
 * about a setting, such as its range in words.
 */
#include "settings/settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include "model/number.h"
#include "pca9685/registers.h"
#include "settings/signals.h"

namespace vpca {

namespace {

using enum SettingType;

// Whole, because a row's max is a std::uint64_t; read_frequency turns it back into a double to
// compare.
constexpr std::uint64_t MAX_CLOCK_HZ = static_cast<std::uint64_t>(PCA9685_CLOCK_MAX_HZ);

using S = Settings;

// Row order is the order of reading, so a row whose reader needs another field must come after
// that field's row. A fallback goes through the same reader as a given value: one its own type or
// range refuses would make read_settings throw whenever the variable is unset.
constexpr SettingInfo TABLE[] = {
    {.name = "VPCA9685_TRACE", .field = &S::trace, .option = "--trace", .arg = "FILE", .type = File,
     .fallback = "", .shown = "none",
     .meaning = "write every I2C transfer and sleep, with its bus time, to FILE"},
    {.name = "VPCA9685_STOP_AFTER", .field = &S::stop_after, .option = "--stop-after", .arg = "N", .type = Whole,
     .min = 0, .max = UINT64_MAX, .fallback = "0", .shown = "0 (never)",
     .meaning = "end the process that makes the command's Nth I2C transfer (status 0) after it"},
    {.name = "VPCA9685_STOP_SIGNAL", .field = &S::stop_signal, .option = "--stop-signal", .arg = "S", .type = Signal,
     .min = 0, .max = NSIG - 1, .fallback = "0", .shown = "0 (exit)",
     .meaning = "end it at that point by signal S instead (9: killed, as the program normally ends)"},
    {.name = "VPCA9685_BUS_HZ", .field = &S::scl_hz, .option = "--bus-hz", .arg = "HZ", .type = Whole, .min = 1000,
     .max = 1000000, .fallback = "100000",
     .meaning = "the SCL clock (the PCA9685 is specified up to fast-mode plus, 1 MHz)"},
    {.name = "VPCA9685_PACED", .field = &S::paced, .option = "--unpaced", .sets = "0", .type = Flag, .min = 0,
     .max = 1, .fallback = "1",
     .meaning = "1: keep to bus time, as a board does; 0: as fast as the machine can",
     .option_meaning = "run as fast as the machine can, not at the bus's pace"},
    {.name = "VPCA9685_OSC_HZ", .field = &S::oscillator_hz, .option = "--osc-hz", .arg = "HZ", .type = Frequency,
     .min = 1, .max = MAX_CLOCK_HZ, .fallback = "25000000",
     .meaning = "the chip's oscillator (real ones: about 23 to 27 MHz)"},
    {.name = "VPCA9685_EXTCLK_HZ", .field = &S::extclk_hz, .option = "--extclk-hz", .arg = "HZ", .type = Frequency,
     .min = 0, .max = MAX_CLOCK_HZ, .fallback = "0", .shown = "0 (none)",
     .meaning = "a clock on the EXTCLK pin"},
    // A5-A0 select 0x40-0x7F.
    {.name = "VPCA9685_ADDRESS", .field = &S::address, .option = "--address", .arg = "A", .type = Whole, .min = 0x40,
     .max = 0x7F, .hex = true, .fallback = "0x7f",
     .meaning = "the address the chip answers at: one its pins A5-A0 can select",
     .accepted = "an address the chip's pins A5-A0 can select, 0x40 to 0x7f, is accepted"},
    // After the oscillator's and EXTCLK's rows: a chip that names neither
    // has theirs.
    {.name = "VPCA9685_CHIPS", .field = &S::chips, .option = "--chip", .arg = "ADDR[,osc=HZ][,extclk=HZ][,clash]",
     .type = Chips, .fallback = "", .shown = "none: the one chip at --address",
     .meaning = "a chip at ADDR, its own oscillator and EXTCLK clock (default --osc-hz's, --extclk-hz's); "
                "again: one more; clash: a second at one address"},
    {.name = "VPCA9685_BUS", .field = &S::bus_number, .option = "--bus", .arg = "N", .type = Whole, .min = 0,
     .max = 255, .fallback = "1",
     .meaning = "the /dev/i2c-N the chip sits behind, for programs that open it"},
    {.name = "VPCA9685_STATE", .field = &S::state, .option = "--state", .arg = "FILE", .type = File, .fallback = "",
     .shown = "none: the command's own chip, at power-on",
     .meaning = "the chip lives in FILE, shared by every command that names it, and kept after them"},
    {.name = "VPCA9685_VIEW", .field = &S::view, .option = "--view", .sets = "1", .negation = "--no-view",
     .type = Flag, .min = 0, .max = 1, .fallback = "0", .shown = "0 (1 when pca9685-virtual runs the exerciser)",
     .meaning = "the live view, on the terminal (/dev/tty); none without one"},
    {.name = "VPCA9685_SUMMARY", .field = &S::summary, .option = "--summary", .arg = "FILE", .type = Output,
     .fallback = "-", .shown = "- (standard error; empty when pca9685-virtual runs a COMMAND)",
     .meaning = "where the chip's state goes when the command ends"},
    {.name = "VPCA9685_FAIL_SETUP", .field = &S::fail_setup, .option = "--fail-setup", .sets = "1", .type = Flag,
     .min = 0, .max = 1, .fallback = "0",
     .meaning = "wiringPiSetup fails"},
    {.name = "VPCA9685_FAIL_OPEN", .field = &S::fail_open, .option = "--fail-open", .sets = "1", .type = Flag,
     .min = 0, .max = 1, .fallback = "0",
     .meaning = "/dev/i2c-N cannot be opened (ENOENT, as without I2C enabled)"},
    {.name = "VPCA9685_NO_DEVICE", .field = &S::no_device, .option = "--no-device", .sets = "1", .type = Flag,
     .min = 0, .max = 1, .fallback = "0",
     .meaning = "the bus opens, but no device answers"},
    {.name = "VPCA9685_BUSY", .field = &S::busy, .option = "--busy", .sets = "1", .type = Flag, .min = 0, .max = 1,
     .fallback = "0",
     .meaning = "a kernel driver holds the chip's address: I2C_SLAVE to it fails with EBUSY (i2cdetect shows UU)"},
    {.name = "VPCA9685_FAIL_EVERY", .field = &S::fail_every, .option = "--fail-every", .arg = "N", .type = Whole,
     .min = 0, .max = UINT64_MAX, .fallback = "0", .shown = "0 (none)",
     .meaning = "every Nth transfer is lost on the wire (EREMOTEIO)"},
    {.name = "VPCA9685_FAIL_READS", .field = &S::fail_reads, .option = "--fail-reads", .sets = "1", .type = Flag,
     .min = 0, .max = 1, .fallback = "0",
     .meaning = "every transfer that reads is lost"},
    {.name = "VPCA9685_RECORD", .field = &S::record, .option = "--record-to", .arg = "FILE", .type = File,
     .fallback = "", .shown = "none",
     .meaning = "with the recorder preloaded (--record, or ahead of the shim): the transfers it saw reach the bus, "
                "as a trace, to FILE"},
    {.name = "VPCA9685_MARK_FIRST", .field = &S::mark_first, .option = "--mark-first", .arg = "K", .type = Whole,
     .min = 0, .max = UINT64_MAX, .fallback = "0", .shown = "0 (none)",
     .meaning = "a trace line with the transfer count, resident memory and wall time after transfer K"},
    {.name = "VPCA9685_MARK_EVERY", .field = &S::mark_every, .option = "--mark-every", .arg = "N", .type = Whole,
     .min = 0, .max = UINT64_MAX, .fallback = "0", .shown = "0 (none)",
     .meaning = "and one every N transfers after it"},
};

// Whether a row's field holds what its type reads: a path in a string, a
// flag in a bool, a frequency in a double, a signal in an int, and a whole
// number's whole range in its field.
template <typename T>
constexpr bool holds(const SettingInfo &s)
{
    // The variant's alternatives are exact member types, with no conversion between them: an
    // unsigned field does not count as a std::uint64_t one.
    return std::holds_alternative<T Settings::*>(s.field);
}

// Checked at compile time for each row, and what makes the narrowing cast in fill lossless. The
// address row's max of 0x7F is within a std::uint8_t's 255; a max of 300 on that field would stop
// the build.
constexpr bool fits(const SettingInfo &s)
{
    switch (s.type) {
    case File:
    case Output: return holds<std::string>(s);
    case Flag: return holds<bool>(s);
    case Frequency: return holds<double>(s);
    case Signal: return holds<int>(s);
    case Chips: return holds<std::vector<model::ChipSpec>>(s);
    case Whole:
        return (holds<std::uint64_t>(s) && s.max <= std::numeric_limits<std::uint64_t>::max()) ||
               (holds<unsigned>(s) && s.max <= std::numeric_limits<unsigned>::max()) ||
               (holds<std::uint8_t>(s) && s.max <= std::numeric_limits<std::uint8_t>::max());
    }
    // A setting type with no case above ends here, so its row fails the static_assert until a case
    // is added.
    return false;
}

// Each field filled by one row.
constexpr bool each_once()
{
    // Each pair of rows is compared once. Two fields are equal only when they hold the same
    // alternative of the variant and point to the same member.
    for (std::size_t i = 0; i < std::size(TABLE); ++i)
        for (std::size_t j = i + 1; j < std::size(TABLE); ++j)
            if (TABLE[i].field == TABLE[j].field)
                return false;
    return true;
}

static_assert(std::ranges::all_of(TABLE, fits), "a setting's field cannot hold what its type reads");
// With two rows on one field, the later would overwrite what the earlier had read, and setting_of
// would find only the first.
static_assert(each_once(), "two settings fill one field");

// The value set, or the table's default. Empty counts as unset, except for
// an output, where it means nowhere.
const char *value_of(const SettingInfo &s, const SettingSource &source)
{
    const char *value = source(s.name);
    // VPCA9685_SUMMARY unset gives "-", but set to an empty string it stays empty, which
    // read_settings takes as no summary.
    if (s.type == Output)
        return value ? value : s.fallback;
    return value && *value ? value : s.fallback;
}

// Never returns, so the readers go on below a call to it knowing that their value passed. The text
// reads like "VPCA9685_BUS_HZ=5: a whole number from 1000 to 1000000 is accepted".
[[noreturn]] void refuse(const SettingInfo &s, const char *value, const std::string &accepted)
{
    throw SettingError(std::string(s.name) + "=" + value + ": " + accepted);
}

std::uint64_t read_whole(const SettingInfo &s, const SettingSource &source)
{
    const char *value = value_of(s, source);
    std::uint64_t n = 0;
    // Both ends of the range are accepted. The range in the message is decimal even for a row
    // marked hex, which is why the address row brings its own wording.
    if (!model::parse_whole(value, n) || n < s.min || n > s.max)
        refuse(s, value,
               s.accepted ? s.accepted
                          : "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max) +
                                " is accepted");
    return n;
}

bool read_flag(const SettingInfo &s, const SettingSource &source)
{
    const char *value = value_of(s, source);
    // The text must match exactly: "01", "yes" or "1 " is refused. The row's min and max play no
    // part here.
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
        refuse(s, value, "0 or 1 is accepted");
    return value[0] == '1';
}

double read_frequency(const SettingInfo &s, const SettingSource &source)
{
    const char *value = value_of(s, source);
    // The row's min says only whether zero is allowed; it is not a lower bound. The oscillator's
    // min of 1 still lets 0.5 Hz through, and refuses 0.
    const bool zero_allowed = s.min == 0;
    double x = 0;
    const char *end = value + std::strlen(value);
    // from_chars ignores the locale, so the decimal sign is a point everywhere, and it takes an
    // exponent: "25e6" is 25000000. It stops at the first character it cannot use, so "25MHz"
    // leaves ptr at the M, short of end, and is refused.
    const auto [ptr, ec] = std::from_chars(value, end, x);
    // from_chars also reads "inf" and "nan". A NaN compares false with everything and would slip
    // past the range tests, so isfinite has to catch it. "-0" is not below 0 but equals it, and is
    // treated as zero.
    if (ec != std::errc() || ptr != end || !std::isfinite(x) || x > static_cast<double>(s.max) || x < 0 ||
        (x == 0 && !zero_allowed))
        refuse(s, value,
               std::string("a frequency in Hz ") + (zero_allowed ? "from 0 (none)" : "above 0") + " to " +
                   std::to_string(s.max) + " is accepted");
    return x;
}

int read_signal(const SettingInfo &s, const SettingSource &source)
{
    // read_whole has already held the number to the row's 0 to NSIG - 1, so the cast loses nothing
    // and ends_a_process is asked only about numbers in that range.
    const int sig = static_cast<int>(read_whole(s, source));
    if (sig && !ends_a_process(sig))
        refuse(s, value_of(s, source),
               "0 (exit) or a signal that ends a process is accepted, not one that stops, continues or is ignored");
    return sig;
}

// so_far is the Settings still being filled. Only the rows above this one have been read into it,
// and the two clocks taken from it are among them.
std::vector<model::ChipSpec> read_chips(const SettingInfo &s, const SettingSource &source, const Settings &so_far)
{
    const char *value = value_of(s, source);
    try {
        return model::parse_chips(value, {.oscillator_hz = so_far.oscillator_hz, .extclk_hz = so_far.extclk_hz});
    } catch (const model::ChipError &e) {
        // Turned into a SettingError in the same form as refuse gives, so a caller has one
        // exception type to catch for a bad value.
        throw SettingError(std::string(s.name) + "=" + value + ": " + e.what());
    }
}

// The path the name will reach, as far as it can be known before it exists.
std::string where(const std::string &path)
{
    // realpath follows symbolic links and needs the file to exist. The buffer it returns is from
    // malloc, so it is copied and freed here.
    if (char *real = realpath(path.c_str(), nullptr)) {
        std::string r = real;
        std::free(real);
        return r;
    }
    // For a file not yet there, its directory is resolved and the last name put back. "t.txt" has
    // no slash and takes "." as its directory; "/t.txt" has its slash at 0, and the length of 1
    // keeps "/" rather than an empty string; "out/t.txt" gives "out".
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        std::string r = std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
        std::free(real);
        return r;
    }
    // With the directory unresolved too, the path stays as written and is compared by its text.
    return path;
}

// One file under two names: the same place, or (a hard link) the same inode.
bool same_file(const std::string &a, const std::string &b)
{
    if (where(a) == where(b))
        return true;
    // Hard links keep different paths after realpath, so the inode decides. The device is compared
    // as well, since inode numbers repeat between file systems. If either file cannot be examined,
    // the two count as different.
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The row's value, read as its field's type takes it, into its field.
void fill(Settings &settings, const SettingInfo &s, const SettingSource &source)
{
    // The choice goes by the field's C++ type, not by the row's type; fits() keeps the two in
    // step. An int therefore means a signal, and the last branch takes the unsigned whole numbers
    // of each width.
    std::visit(
        [&](auto field) {
            using Field = std::remove_reference_t<decltype(settings.*field)>;
            // if constexpr drops the branches that do not match Field; with a plain if, each
            // assignment would have to compile for every field type.
            if constexpr (std::is_same_v<Field, std::string>)
                settings.*field = value_of(s, source);
            else if constexpr (std::is_same_v<Field, bool>)
                settings.*field = read_flag(s, source);
            else if constexpr (std::is_same_v<Field, double>)
                settings.*field = read_frequency(s, source);
            else if constexpr (std::is_same_v<Field, int>)
                settings.*field = read_signal(s, source);
            else if constexpr (std::is_same_v<Field, std::vector<model::ChipSpec>>)
                settings.*field = read_chips(s, source, settings);
            else
                settings.*field = static_cast<Field>(read_whole(s, source));  // within the field: fits()
        },
        s.field);
}

}  // namespace

// The span views a static array, so it and the rows stay valid for the whole run.
std::span<const SettingInfo> setting_table() { return TABLE; }

const SettingInfo &setting_of(SettingField field)
{
    // A search from the top, returning a reference into the static table. A member without a row,
    // such as summary_to_stderr, leads to the abort below.
    for (const SettingInfo &s : TABLE)
        if (s.field == field)
            return s;
    std::abort();  // a field no row fills is the controller's own mistake
}

std::string setting_range(const SettingInfo &s)
{
    const auto number = [&](std::uint64_t n) {
        if (!s.hex)
            return std::to_string(n);
        // Room for the longest result: "0x", 16 hex digits and the terminating null make 19.
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
        return std::string(text);
    };
    switch (s.type) {
    case File: return "a path";
    case Output: return "a path, - (standard error) or empty (nowhere)";
    // A max of UINT64_MAX stands for no upper limit, and the range is then left out. Otherwise the
    // bus clock reads "1000 to 1000000" and the address, in hex, "0x40 to 0x7f".
    case Whole: return s.max == UINT64_MAX ? "a whole number" : number(s.min) + " to " + number(s.max);
    case Flag: return "0 or 1";
    case Frequency: return (s.min == 0 ? std::string("0") : std::string("above 0")) + " to " + number(s.max) + " Hz";
    case Signal: return "0, or a signal that ends a process";
    case Chips: return "chips separated by spaces, each as --chip takes it (ADDR 0x40 to 0x7f)";
    }
    return "";
}

SettingError::SettingError(const std::string &what) : std::runtime_error(what) {}

// Either each row is read and the cross-checks pass, or a SettingError leaves here and the caller
// gets no half-filled Settings. With several bad values, the first in table order is the one
// reported.
Settings read_settings(const SettingSource &source)
{
    Settings s;
    for (const SettingInfo &row : TABLE)
        fill(s, row, source);
    // The one chip's address, or a bus of chips: not both.
    const SettingInfo &address = setting_of(&Settings::address), &chips = setting_of(&Settings::chips);
    // The source is asked again because s.address cannot tell: it holds 0x7f both when that was
    // given and when it is only the default. An empty value counts as unset here, as in value_of.
    const char *a = source(address.name), *c = source(chips.name);
    if (a && *a && c && *c)
        throw SettingError(std::string(address.name) + " and " + chips.name +
                           " both say where the chips are: give each chip with " + chips.option);
    // "-": standard error; empty: no summary.
    s.summary_to_stderr = s.summary == "-";
    // Cleared before the file comparison below, so that "-" is not taken for a file of that name;
    // summary_to_stderr keeps the choice.
    if (s.summary_to_stderr)
        s.summary.clear();
    std::string Settings::*const files[] = {&Settings::trace, &Settings::summary, &Settings::state};
    for (std::size_t i = 0; i < std::size(files); ++i)
        for (std::size_t j = i + 1; j < std::size(files); ++j) {
            // An empty name means no file and clashes with nothing. A trace of "out.txt" and a
            // state of "./out.txt" are caught even before the file exists: where() resolves "."
            // for both and adds the same last name.
            const std::string &a = s.*files[i], &b = s.*files[j];
            if (!a.empty() && !b.empty() && same_file(a, b))
                throw SettingError(std::string(setting_of(files[i]).name) + " and " + setting_of(files[j]).name +
                                   " both name " + a + ": one would overwrite the other");
        }
    return s;
}

}  // namespace vpca
