#include "model/trace.h"

#include <cctype>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "model/number.h"
#include "pca9685/registers.h"

namespace model::trace {

namespace {

const char MAGIC[] = "# pca9685-trace";

// The fields of a line, split at each space, into `out` (reused).
void split(std::string_view line, std::vector<std::string_view> &out)
{
    out.clear();
    const char *p = line.data(), *const end = p + line.size();
    for (;;) {
        const char *space = static_cast<const char *>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
        if (!space) {
            out.emplace_back(p, static_cast<std::size_t>(end - p));
            return;
        }
        out.emplace_back(p, static_cast<std::size_t>(space - p));
        p = space + 1;
    }
}

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string_view> views;
    split(line, views);
    return {views.begin(), views.end()};
}

template <typename T>
bool parse_number(std::string_view text, T &value, int base = 10)
{
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && ec == std::errc() && ptr == end;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One or two hex digits.
bool hex_byte(std::string_view text, std::uint8_t &value)
{
    if (text.empty() || text.size() > 2)
        return false;
    const int hi = hex_digit(text[0]), lo = text.size() == 2 ? hex_digit(text[1]) : 0;
    if (hi < 0 || lo < 0)
        return false;
    value = static_cast<std::uint8_t>(text.size() == 2 ? hi << 4 | lo : hi);
    return true;
}

bool real(const std::string &text, double &value)
{
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

// 0 or -1, as the bus functions return them.
bool status(std::string_view text, bool &ok)
{
    if (text == "0" || text == "-1") {
        ok = text == "0";
        return true;
    }
    return false;
}

bool run_name(const std::string &text)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

Header parse_header(const std::string &line)
{
    const std::string magic = MAGIC;
    if (line.compare(0, magic.size(), magic) != 0 || line.size() < magic.size() + 2 || line[magic.size()] != ' ')
        throw Error(1, "not a PCA9685 trace: the first line must begin with \"" + magic + "\"");
    const std::vector<std::string> f = fields(line.substr(magic.size() + 1));
    int version = 0;
    if (!parse_number(f[0], version) || (version != FORMAT_VERSION && version != ONE_CHIP_VERSION))
        throw Error(1, "trace format version " + f[0] + ", this reader knows " + std::to_string(ONE_CHIP_VERSION) +
                           " and " + std::to_string(FORMAT_VERSION));
    Header h;
    // 2: the one chip's address=, oscillator_hz= and extclk_hz=; 3: chip=
    // a chip.
    const bool one = version == ONE_CHIP_VERSION;
    ChipSpec chip;
    std::vector<ChipSpec> chips;
    bool seen[5] = {};
    const char *const keys[] = {"scl_hz=", "run=", "address=0x", "oscillator_hz=", "extclk_hz="};
    const int known = one ? 5 : 2;
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (!one && f[i].rfind("chip=", 0) == 0) {
            try {
                chips.push_back(parse_chip(std::string_view(f[i]).substr(5)));
            } catch (const ChipError &e) {
                throw Error(1, "header field \"" + f[i] + "\": " + e.what());
            }
            continue;
        }
        int key = -1;
        for (int k = 0; k < known; ++k)
            if (f[i].rfind(keys[k], 0) == 0)
                key = k;
        if (key < 0 || seen[key])
            throw Error(1, "header field \"" + f[i] + "\" is unknown or repeated");
        seen[key] = true;
        const std::string value = f[i].substr(std::strlen(keys[key]));
        bool good = false;
        switch (key) {
        // The ranges the controller's settings take: no chip runs beyond them.
        case 0: good = parse_number(value, h.scl_hz) && h.scl_hz >= 1000 && h.scl_hz <= 5000000; break;
        case 1: good = run_name(value); h.run = value; break;
        case 2: good = hex_byte(value, chip.address) && chip.address <= 0x7F; break;
        case 3: good = real(value, chip.oscillator_hz) && chip.oscillator_hz > 0 && chip.oscillator_hz <= PCA9685_CLOCK_MAX_HZ; break;
        case 4: good = real(value, chip.extclk_hz) && chip.extclk_hz >= 0 && chip.extclk_hz <= PCA9685_CLOCK_MAX_HZ; break;
        }
        if (!good)
            throw Error(1, "header field \"" + f[i] + "\" has a bad value");
    }
    for (int k = 0; k < known; ++k)
        if (!seen[k] && k != 1)  // run= is optional
            throw Error(1, std::string("header lacks ") + keys[k]);
    if (one) {
        // A recording of a real bus may name any 7-bit address.
        h.chips = {chip};
        return h;
    }
    if (chips.empty())
        throw Error(1, "header lists no chip=");
    try {
        check_chips(chips);
    } catch (const ChipError &e) {
        throw Error(1, std::string("header's chips: ") + e.what() + " (listed by address)");
    }
    h.chips = std::move(chips);
    return h;
}

}  // namespace

Error::Error(std::uint64_t line_number, const std::string &what)
    : std::runtime_error("line " + std::to_string(line_number) + ": " + what), line(line_number)
{
}

bool one_chip_form(const Header &h) { return h.chips.size() == 1 && !h.chips[0].clash; }

std::vector<bool> chosen_chips(const Header &h, const std::vector<std::uint8_t> &addresses)
{
    std::vector<bool> chosen(h.chips.size(), addresses.empty());
    for (std::uint8_t a : addresses) {
        bool found = false;
        for (std::size_t i = 0; i < h.chips.size(); ++i)
            if (h.chips[i].address == a)
                chosen[i] = found = true;
        if (!found) {
            std::string listed;
            for (const ChipSpec &c : h.chips) {
                listed += ' ';
                listed += hex_of(c.address);
            }
            throw std::invalid_argument("--chip " + hex_of(a) + ": no chip at " + hex_of(a) +
                                        " on this trace; it lists" + listed);
        }
    }
    return chosen;
}

std::uint8_t parse_chip_address(const std::string &text)
{
    std::uint64_t a = 0;
    if (!parse_whole(text.c_str(), a) || a > 0x7F)
        throw std::invalid_argument("--chip " + text + ": a 7-bit address, 0x00 to 0x7f, is accepted");
    return static_cast<std::uint8_t>(a);
}

std::string header_line(const Header &h)
{
    char text[160];
    std::string line;
    if (one_chip_form(h)) {
        const ChipSpec &c = h.chips[0];
        std::snprintf(text, sizeof text, "%s %d address=0x%02x scl_hz=%u oscillator_hz=%.17g extclk_hz=%.17g", MAGIC,
                      ONE_CHIP_VERSION, c.address, h.scl_hz, c.oscillator_hz, c.extclk_hz);
        line = text;
    } else {
        std::snprintf(text, sizeof text, "%s %d scl_hz=%u", MAGIC, FORMAT_VERSION, h.scl_hz);
        line = text;
        for (const ChipSpec &c : h.chips)
            line += " chip=" + chip_text(c);
    }
    if (!h.run.empty())
        line += " run=" + h.run;
    return line + '\n';
}

namespace {

const char *const RESULTS[] = {"ok", "nxio", "remoteio", "lost"};
const char HEX[] = "0123456789abcdef";

void append_hex(std::string &out, unsigned byte)
{
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
}

}  // namespace

std::size_t transfer_line_size(const model::Message *messages, std::size_t count)
{
    std::size_t n = 20 + 3 + 8 + 1 + 20 + 1;  // time, letter, result, wire, newline
    for (std::size_t m = 0; m < count; ++m)
        n += 4 + 3 * messages[m].length;
    return n;
}

std::size_t transfer_line(char *out, BusTime at, Result result, std::size_t wire, const model::Message *messages,
                          std::size_t count)
{
    char *p = put_decimal(out, static_cast<std::uint64_t>(at));
    *p++ = ' ';
    *p++ = static_cast<char>(Kind::Transfer);
    *p++ = ' ';
    for (const char *r = RESULTS[static_cast<int>(result)]; *r;)
        *p++ = *r++;
    *p++ = ' ';
    p = put_decimal(p, wire);
    std::size_t clocked = 0;  // up to the end of this message
    for (std::size_t m = 0; m < count; ++m) {
        const model::Message &msg = messages[m];
        clocked += 1 + msg.length;
        // A read nobody answered shows the pulled-up line.
        const bool shown = !msg.read || result == Result::Ok || (result != Result::Lost && clocked < wire);
        *p++ = ' ';
        *p++ = msg.read ? 'r' : 'w';
        *p++ = HEX[msg.address >> 4 & 0xF];
        *p++ = HEX[msg.address & 0xF];
        for (std::size_t i = 0; i < msg.length; ++i) {
            const std::uint8_t b = shown ? msg.data[i] : 0xFF;
            p[0] = ' ';
            p[1] = HEX[b >> 4];
            p[2] = HEX[b & 0xF];
            p += 3;
        }
    }
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

Event transfer(BusTime at, Result result, std::vector<Message> messages)
{
    Event e{.at = at, .kind = Kind::Transfer, .result = result, .messages = std::move(messages)};
    for (const Message &m : e.messages)
        e.wire += 1 + m.bytes.size();
    return e;
}

std::optional<ByteData> byte_data(const Event &e)
{
    if (e.kind != Kind::Transfer)
        return std::nullopt;
    const std::vector<Message> &m = e.messages;
    if (m.size() == 1 && !m[0].read && m[0].bytes.size() == 2)
        return ByteData{false, m[0].address, m[0].bytes[0], m[0].bytes[1]};
    if (m.size() == 2 && !m[0].read && m[0].bytes.size() == 1 && m[1].read && m[1].bytes.size() == 1 &&
        m[1].address == m[0].address)
        return ByteData{true, m[0].address, m[0].bytes[0], m[1].bytes[0]};
    return std::nullopt;
}

// The C event holds every field of the chip's image but its count of
// ignored writes: a field added to the image is added here and to the
// reader, or said here to stay out.
constexpr std::size_t image_fields()
{
    Pca9685::Image image;
    std::size_t n = 0;
    for_each_field(image, [&](const char *, const auto &) { ++n; });
    return n;
}
static_assert(image_fields() == 7,
              "the C event and its reader know regs, written, woke_at, pointer and the staged PWM registers");

bool any_staged(const Pca9685::Image &chip)
{
    for (std::uint8_t m : chip.staged_mask)
        if (m)
            return true;
    return false;
}

std::FILE *rereadable(std::FILE *in)
{
    if (std::fseek(in, 0, SEEK_CUR) == 0)
        return in;
    std::FILE *copy = std::tmpfile();
    char block[65536];
    std::size_t n = 0;
    while (copy && (n = std::fread(block, 1, sizeof block, in)) > 0)
        if (std::fwrite(block, 1, n, copy) != n)
            break;
    const int error = errno;
    const bool whole = copy && !std::ferror(in) && !std::ferror(copy) && std::fflush(copy) == 0;
    std::fclose(in);
    if (!whole) {
        if (copy)
            std::fclose(copy);
        errno = error ? error : EIO;
        return nullptr;
    }
    std::rewind(copy);
    return copy;
}

std::size_t messages_on_wire(const Event &e)
{
    std::size_t clocked = 0;
    for (std::size_t m = 0; m < e.messages.size(); ++m) {
        clocked += 1 + e.messages[m].bytes.size();
        if (clocked >= e.wire)
            return m + 1;
    }
    return std::max<std::size_t>(1, e.messages.size());
}

BusTime on_wire(const Event &e, const SmbusTiming &timing) { return timing.transfer(e.wire, messages_on_wire(e)); }

std::string event_line(const Event &e)
{
    char text[160];
    const long long t = e.at;
    const char letter = static_cast<char>(e.kind);
    switch (e.kind) {
    case Kind::Transfer: {
        std::vector<model::Message> m;
        for (const Message &msg : e.messages)
            m.push_back({msg.address, msg.read, const_cast<std::uint8_t *>(msg.bytes.data()), msg.bytes.size()});
        std::string line(transfer_line_size(m.data(), m.size()), '\0');
        line.resize(transfer_line(line.data(), e.at, e.result, e.wire, m.data(), m.size()));
        return line;
    }
    case Kind::Chip: {
        unsigned written = 0;
        for (unsigned n = 0; n < 16; ++n)
            written |= unsigned{e.chip.written[n]} << n;
        // On a bus of several chips, the chip's address first.
        std::string line = std::to_string(t) + ' ' + letter;
        if (e.chip_address) {
            line += ' ';
            append_hex(line, e.chip_address);
        }
        std::snprintf(text, sizeof text, " %lld %02x %04x", static_cast<long long>(e.chip.woke_at), e.chip.pointer,
                      written);
        line += text;
        for (std::uint8_t r : e.chip.regs) {
            line += ' ';
            append_hex(line, r);
        }
        // With OCH set, PWM registers loaded and waiting for the rest of
        // their four: a mask digit a group, then the groups' values.
        if (any_staged(e.chip)) {
            line += " s ";
            for (std::uint8_t m : e.chip.staged_mask)
                line += "0123456789abcdef"[m & 0xF];
            for (std::uint8_t v : e.chip.staged) {
                line += ' ';
                append_hex(line, v);
            }
        }
        return line + '\n';
    }
    case Kind::Setup: std::snprintf(text, sizeof text, "%lld %c %d\n", t, letter, e.ok ? 0 : -1); break;
    case Kind::Delay: std::snprintf(text, sizeof text, "%lld %c %lld\n", t, letter, static_cast<long long>(e.ns)); break;
    case Kind::Mark:
        std::snprintf(text, sizeof text, "%lld %c %" PRIu64 " %" PRIu64 " %" PRId64 "\n", t, letter, e.transfers,
                      e.rss_kib, e.wall_ns);
        break;
    }
    return text;
}

Writer::~Writer() { close(); }

bool Writer::put(const std::string &line)
{
    if (errno_)
        return false;
    buffer_ += line;
    return (!shared_ && buffer_.size() < BLOCK) || flush();
}

bool Writer::put_transfer(BusTime at, Result result, std::size_t wire, const model::Message *messages,
                          std::size_t count)
{
    if (errno_)
        return false;
    if (buffer_.capacity() < BLOCK)
        buffer_.reserve(2 * BLOCK);
    const std::size_t old = buffer_.size();
    buffer_.resize(old + transfer_line_size(messages, count));
    buffer_.resize(old + transfer_line(buffer_.data() + old, at, result, wire, messages, count));
    return (!shared_ && buffer_.size() < BLOCK) || flush();
}

bool Writer::flush()
{
    std::size_t done = 0;
    while (!errno_ && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == -1 && errno != EINTR)
            errno_ = errno;
        else if (n == 0)
            errno_ = EIO;
    }
    buffer_.clear();
    return !errno_;
}

bool Writer::close()
{
    if (fd_ == -1)
        return !errno_;
    flush();
    if (::close(fd_) != 0 && !errno_)
        errno_ = errno;
    fd_ = -1;
    return !errno_;
}

Reader::Reader(std::FILE *in) : in_(in)
{
    if (!read_line())
        throw Error(1, "empty: not a PCA9685 trace");
    header_ = parse_header(std::string(line_text_));
    several_ = !one_chip_form(header_);
}

std::string Reader::cut() const
{
    if (!cut_bytes_)
        return "";
    return "line " + std::to_string(line_ + 1) + " cut short (" + std::to_string(cut_bytes_) +
           " bytes and no end of line): left out, the trace read to line " + std::to_string(line_);
}

// The next line out of the block, which is read a block at a time and
// holds a line of up to MAX_LINE whole.
bool Reader::read_line()
{
    for (;;) {
        const std::size_t have = end_ - begin_;
        const char *at = buffer_.data() + begin_;
        if (const auto *nl = static_cast<const char *>(std::memchr(at, '\n', have))) {
            const auto length = static_cast<std::size_t>(nl - at);
            if (length > MAX_LINE)
                throw Error(line_ + 1, "longer than " + std::to_string(MAX_LINE) + " characters");
            // A block with no NUL in it needs no look at each line.
            if (nul_in_block_ && std::memchr(at, '\0', length))
                throw Error(line_ + 1, "holds a NUL byte");
            line_text_ = {at, length};
            begin_ += length + 1;
            ++line_;
            return true;
        }
        if (have > MAX_LINE)
            throw Error(line_ + 1, "longer than " + std::to_string(MAX_LINE) + " characters");
        if (eof_) {
            if (std::memchr(at, '\0', have))
                throw Error(line_ + 1, "holds a NUL byte");
            if (have && line_ == 0)
                throw Error(line_ + 1, "cut short: no end of line");
            cut_bytes_ = have;
            return false;
        }
        // What is left to the front, and the rest of the block filled.
        std::memmove(buffer_.data(), at, have);
        begin_ = 0;
        end_ = have;
        if (buffer_.size() - end_ < BLOCK)
            buffer_.resize(end_ + BLOCK);
        const std::size_t n = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, in_);
        nul_in_block_ = nul_in_block_ && have ? true : std::memchr(buffer_.data() + end_, '\0', n) != nullptr;
        end_ += n;
        if (n == 0) {
            if (std::ferror(in_))
                throw Error(line_ + 1, std::string("cannot be read: ") + std::strerror(errno));
            eof_ = true;
        }
    }
}

namespace {

// A transfer's bytes on the wire against the `listed` its messages hold,
// address bytes included: all of them, unless a NACK ended it or a fault
// on the wire lost it part way (a recorder sees an adapter's timeout or a
// lost arbitration after any byte).
bool wire_fits(Result r, std::size_t wire, std::size_t listed)
{
    const bool cut = r == Result::AddressNack || r == Result::DataNack || r == Result::Lost;
    return wire >= 1 && (cut ? wire <= listed : wire == listed);
}

// The event is reused: its messages keep their room; a chip it held
// before is cleared, and what only other kinds of event hold.
void clear(Event &e)
{
    if (e.kind == Kind::Chip) {
        e.chip = {};
        e.chip_address = 0;
    }
    e.result = Result::Ok;
    e.wire = 0;
    e.ok = true;
    e.ns = 0;
    e.transfers = e.rss_kib = 0;
    e.wall_ns = 0;
}

// "ok nxio remoteio lost", then the wire count and the messages. The
// event's messages are reused, with their bytes' room.
bool parse_transfer(const std::vector<std::string_view> &f, Event &e)
{
    if (f.size() < 5)
        return false;
    int result = -1;
    for (int r = 0; r < 4; ++r)
        if (f[2] == RESULTS[r])
            result = r;
    if (result < 0 || !parse_number(f[3], e.wire))
        return false;
    e.result = static_cast<Result>(result);
    std::size_t used = 0;
    for (std::size_t i = 4; i < f.size(); ++i) {
        const std::string_view t = f[i];
        if (t.size() == 3 && (t[0] == 'w' || t[0] == 'r')) {
            if (used == e.messages.size())
                e.messages.emplace_back();
            Message &m = e.messages[used++];
            m.read = t[0] == 'r';
            m.bytes.clear();
            if (!hex_byte(t.substr(1), m.address) || m.address > 0x7F)
                return false;
        } else {
            std::uint8_t b = 0;
            if (i == 4 || !hex_byte(t, b))
                return false;
            e.messages[used - 1].bytes.push_back(b);
        }
    }
    e.messages.resize(used);
    return wire_fits(e.result, e.wire, f.size() - 4);
}

// Eight ASCII digits at p (a little-endian load), as their number; false
// where one is no digit. A byte is a digit when its high nibble is 3 and
// stays 3 with 6 added.
bool eight_digits(const char *p, std::uint64_t &value)
{
    if constexpr (std::endian::native != std::endian::little)
        return false;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0ull;
    if (((x & HIGH) | (((x + 0x0606060606060606ull) & HIGH) >> 4)) != 0x3333333333333333ull)
        return false;
    // Digit pairs, then fours, then the eight: the first character is the
    // lowest byte.
    x -= 0x3030303030303030ull;
    x = x * 10 + (x >> 8);
    value = ((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
             ((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
            32;
    return true;
}

// The common line, a transfer, read in one pass. Anything else, or
// anything amiss, is left to the reading of every kind of line, which
// names what is wrong.
bool fast_transfer(std::string_view line, Event &e, BusTime last)
{
    const char *p = line.data(), *const end = p + line.size();
    // Up to 18 digits of ns (31 years); longer goes the long way.
    const auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
    std::uint64_t t = 0;
    const char *digits = p;
    if (end - p > 8 && eight_digits(p, t))
        p += 8;
    for (const char *most = digits + std::min<std::ptrdiff_t>(18, end - digits); p < most && digit(*p); ++p)
        t = t * 10 + static_cast<unsigned>(*p - '0');
    if (p == digits || end - p < 4 || p[0] != ' ' || p[1] != 'I' || p[2] != ' ' || static_cast<BusTime>(t) < last)
        return false;
    p += 3;
    // The result's word, by its first letter, and a space.
    int result = -1;
    switch (*p) {
    case 'o': result = 0; break;
    case 'n': result = 1; break;
    case 'r': result = 2; break;
    case 'l': result = 3; break;
    default: return false;
    }
    const char *word = RESULTS[result];
    for (; *word; ++word, ++p)
        if (p == end || *p != *word)
            return false;
    if (p == end || *p++ != ' ')
        return false;
    std::size_t wire = 0;
    digits = p;
    for (const char *most = p + std::min<std::ptrdiff_t>(9, end - p); p < most && digit(*p); ++p)
        wire = wire * 10 + static_cast<unsigned>(*p - '0');
    if (result < 0 || p == digits || p == end || *p != ' ')
        return false;
    ++p;
    std::size_t used = 0, bytes = 0;
    for (;;) {
        // A field is a message (w or r, and two digits) or a byte (one or
        // two), then a space or the line's end.
        const std::ptrdiff_t left = end - p;
        std::size_t n = 0;
        if (left >= 3 && (p[0] == 'w' || p[0] == 'r') && (left == 3 || p[3] == ' '))
            n = 3;
        else if (left >= 2 && p[1] != ' ' && (left == 2 || p[2] == ' '))
            n = 2;
        else if (left >= 1 && (left == 1 || p[1] == ' '))
            n = 1;
        else
            return false;
        const char *space = p + n < end ? p + n : nullptr;
        if (n == 3 && (p[0] == 'w' || p[0] == 'r')) {
            const int hi = hex_digit(p[1]), lo = hex_digit(p[2]);
            if (hi < 0 || lo < 0 || hi > 7)
                return false;
            if (used == e.messages.size())
                e.messages.emplace_back();
            Message &m = e.messages[used++];
            m.read = p[0] == 'r';
            m.address = static_cast<std::uint8_t>(hi << 4 | lo);
            m.bytes.clear();
        } else if (used && (n == 1 || n == 2)) {
            const int hi = hex_digit(p[0]), lo = n == 2 ? hex_digit(p[1]) : 0;
            if (hi < 0 || lo < 0)
                return false;
            e.messages[used - 1].bytes.push_back(static_cast<std::uint8_t>(n == 2 ? hi << 4 | lo : hi));
        } else {
            return false;
        }
        ++bytes;
        if (!space)
            break;
        p = space + 1;
    }
    const auto r = static_cast<Result>(result);
    if (!wire_fits(r, wire, bytes))
        return false;
    e.messages.resize(used);
    clear(e);
    e.kind = Kind::Transfer;
    e.at = static_cast<BusTime>(t);
    e.result = r;
    e.wire = wire;
    return true;
}

}  // namespace

bool Reader::next(Event &e)
{
    if (!read_line())
        return false;
    const std::string_view line = line_text_;
    if (!line.empty() && line[0] == '#')
        throw Error(line_, "a second header: traces cannot be joined");
    if (fast_transfer(line, e, last_)) {
        last_ = e.at;
        return true;
    }
    split(line, fields_);
    const std::vector<std::string_view> &f = fields_;
    clear(e);
    std::uint64_t t = 0;
    if (!parse_number(f[0], t) || t > static_cast<std::uint64_t>(INT64_MAX))
        throw Error(line_, "bus time \"" + std::string(f[0]) + "\" is not a count of ns");
    e.at = static_cast<BusTime>(t);
    if (e.at < last_)
        throw Error(line_, "bus time goes backwards, from " + std::to_string(last_) + " to " + std::string(f[0]));
    last_ = e.at;
    if (f.size() < 2 || f[1].size() != 1)
        throw Error(line_, "no event letter after the bus time");

    bool good = false;
    e.kind = static_cast<Kind>(f[1][0]);
    if (e.kind != Kind::Transfer)
        e.messages.clear();
    switch (e.kind) {
    case Kind::Transfer: good = parse_transfer(f, e); break;
    case Kind::Chip: {
        long long woke = 0;
        unsigned written = 0;
        // A trace of several chips names the chip, one of its header's.
        const std::size_t a = several_ ? 1 : 0;
        e.chip_address = 0;
        if (several_) {
            good = f.size() > 2 && f[2].size() == 2 && hex_byte(f[2], e.chip_address);
            bool listed = false;
            for (const ChipSpec &c : header_.chips)
                listed = listed || c.address == e.chip_address;
            if (!good || !listed)
                throw Error(line_, "C event for a chip the header does not list: \"" + std::string(line.substr(0, 40)) + "\"");
        }
        const std::size_t REGS_END = 5 + a + 256;
        constexpr std::size_t STAGED = Pca9685::STAGES * 4;
        const bool staged = f.size() == REGS_END + 2 + STAGED && f[REGS_END] == "s" &&
                            f[REGS_END + 1].size() == Pca9685::STAGES;
        good = (f.size() == REGS_END || staged) && parse_number(f[2 + a], woke) && woke >= -1 &&
               hex_byte(f[3 + a], e.chip.pointer) && f[4 + a].size() == 4 && parse_number(f[4 + a], written, 16);
        e.chip.woke_at = woke;
        for (unsigned n = 0; n < 16; ++n)
            e.chip.written[n] = (written >> n) & 1;
        for (std::size_t i = 0; good && i < 256; ++i)
            good = hex_byte(f[5 + a + i], e.chip.regs[i]);
        e.chip.staged_mask = {};
        e.chip.staged = {};
        for (std::size_t g = 0; good && staged && g < Pca9685::STAGES; ++g) {
            const int m = hex_digit(f[REGS_END + 1][g]);
            good = m >= 0;
            e.chip.staged_mask[g] = static_cast<std::uint8_t>(m);
        }
        for (std::size_t i = 0; good && staged && i < STAGED; ++i)
            good = hex_byte(f[REGS_END + 2 + i], e.chip.staged[i]);
        break;
    }
    case Kind::Setup: good = f.size() == 3 && status(f[2], e.ok); break;
    case Kind::Delay: good = f.size() == 3 && parse_number(f[2], e.ns) && e.ns >= 0; break;
    case Kind::Mark:
        good = f.size() == 5 && parse_number(f[2], e.transfers) && parse_number(f[3], e.rss_kib) &&
               parse_number(f[4], e.wall_ns) && e.wall_ns >= 0;
        break;
    default: throw Error(line_, "unknown event \"" + std::string(f[1]) + "\"");
    }
    if (!good) {
        const std::string shown = line.size() > 120 ? std::string(line.substr(0, 120)) + "..." : std::string(line);
        throw Error(line_, "malformed " + std::string(f[1]) + " event: \"" + shown + "\"");
    }
    return true;
}

namespace {

// end_time from the file's end: -1 where that cannot be had.
BusTime last_time(std::FILE *in)
{
    if (std::fseek(in, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell(in);
    // Back from the end a block at a time, to the start of the last line
    // that has its newline.
    char block[4096];
    long end_of_line = -1, start = -1;
    for (long to = size; to > 0 && start < 0 && size - to <= static_cast<long>(MAX_LINE) + 1;) {
        const long from = to > static_cast<long>(sizeof block) ? to - static_cast<long>(sizeof block) : 0;
        if (std::fseek(in, from, SEEK_SET) != 0 ||
            std::fread(block, 1, static_cast<std::size_t>(to - from), in) != static_cast<std::size_t>(to - from))
            break;
        for (long i = to - from - 1; i >= 0 && start < 0; --i)
            if (block[i] == '\n') {
                if (end_of_line < 0)
                    end_of_line = from + i;
                else
                    start = from + i + 1;
            }
        if (from == 0 && end_of_line >= 0 && start < 0)
            start = 0;  // the first line
        to = from;
    }
    BusTime t = -1;
    char digits[24] = {};
    if (start >= 0 && std::fseek(in, start, SEEK_SET) == 0) {
        const std::size_t n = std::fread(digits, 1, sizeof digits - 1, in);
        std::uint64_t v = 0;
        const auto [ptr, ec] = std::from_chars(digits, digits + n, v);
        if (start == 0 && digits[0] == '#')
            t = 0;  // the header alone
        else if (ec == std::errc() && ptr != digits && v <= static_cast<std::uint64_t>(INT64_MAX))
            t = static_cast<BusTime>(v);
    }
    std::clearerr(in);
    return std::fseek(in, 0, SEEK_SET) == 0 ? t : -1;
}

}  // namespace

BusTime end_time(std::FILE *in)
{
    if (const BusTime t = last_time(in); t >= 0)
        return t;
    Reader reader(in);
    Event e;
    while (reader.next(e)) {
    }
    std::rewind(in);
    return e.at;
}

}  // namespace model::trace
