// The trace format: what the controller writes reads back as it was, and a
// trace that is not one fails on the line that shows it.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "trace.h"

namespace {

namespace trace = vpca::trace;

// Reads every event of `text`; the error's line and message, if any.
struct Read {
    trace::Header header;
    std::vector<trace::Event> events;
    std::uint64_t error_line = 0;
    std::string error;
};

Read read(std::string text)
{
    Read r;
    std::FILE *in = fmemopen(text.data(), text.size(), "r");
    if (text.empty())
        in = std::fopen("/dev/null", "r");  // fmemopen takes no empty buffer
    try {
        trace::Reader reader(in);
        r.header = reader.header();
        trace::Event e;
        while (reader.next(e))
            r.events.push_back(e);
    } catch (const trace::Error &e) {
        r.error_line = e.line;
        r.error = e.what();
    }
    std::fclose(in);
    return r;
}

bool same(const trace::Event &a, const trace::Event &b)
{
    return a.at == b.at && a.kind == b.kind && a.ok == b.ok && a.address == b.address && a.reg == b.reg &&
           a.value == b.value && a.ms == b.ms && a.transfers == b.transfers && a.rss_kib == b.rss_kib &&
           a.wall_ns == b.wall_ns;
}

TEST(Trace, EveryEventReadsBackAsWritten)
{
    const trace::Header header{.address = 0x40, .scl_hz = 400000, .oscillator_hz = 27e6, .extclk_hz = 10e6};
    const trace::Event events[] = {
        {.at = 0, .kind = trace::Kind::Setup, .ok = false},
        {.at = 0, .kind = trace::Kind::Open, .address = 0x40},
        {.at = 70000, .kind = trace::Kind::Write, .address = 0x40, .reg = 0xFE, .value = 0x13},
        {.at = 140000, .kind = trace::Kind::Write, .ok = false, .address = 0x7F, .reg = 0x09, .value = 0x10},
        {.at = 232500, .kind = trace::Kind::Read, .address = 0x40, .reg = 0x00, .value = 0xA1},
        {.at = 325000, .kind = trace::Kind::Read, .ok = false, .address = 0x40, .reg = 0x00},
        {.at = 2325000, .kind = trace::Kind::Delay, .ms = 2},
        {.at = INT64_MAX, .kind = trace::Kind::Mark, .transfers = 6, .rss_kib = 3184, .wall_ns = 123456789},
    };
    std::string text = trace::header_line(header);
    for (const trace::Event &e : events)
        text += trace::event_line(e);
    const Read r = read(text);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.header.address, 0x40);
    EXPECT_EQ(r.header.scl_hz, 400000u);
    EXPECT_EQ(r.header.oscillator_hz, 27e6);
    EXPECT_EQ(r.header.extclk_hz, 10e6);
    ASSERT_EQ(r.events.size(), std::size(events));
    for (std::size_t i = 0; i < r.events.size(); ++i)
        EXPECT_TRUE(same(r.events[i], events[i])) << "event " << i << ": " << trace::event_line(events[i]);
}

TEST(Trace, ALineThatIsNotRightFailsWithItsNumber)
{
    const std::string h = trace::header_line({});
    const struct {
        const char *name;
        std::string text;
        std::uint64_t line;
        const char *says;
    } cases[] = {
        {"an empty file", "", 1, "empty"},
        {"the old prose header", "# virtual PCA9685 at 0x7f, SCL 100000 Hz, oscillator 25000000 Hz\n", 1,
         "not a PCA9685 trace"},
        {"another format version", "# pca9685-trace 2 address=0x7f\n", 1, "version 2"},
        {"a header without the oscillator", "# pca9685-trace 1 address=0x7f scl_hz=100000 extclk_hz=0\n", 1,
         "lacks oscillator_hz"},
        {"an address no chip has", "# pca9685-trace 1 address=0x80 scl_hz=100000 oscillator_hz=1 extclk_hz=0\n", 1,
         "address=0x80"},
        {"an oscillator no chip has", "# pca9685-trace 1 address=0x7f scl_hz=100000 oscillator_hz=2.5e76 extclk_hz=0\n",
         1, "oscillator_hz=2.5e76"},
        {"a letter in the bus time", h + "28x400 W 7f 00 00 0\n", 2, "bus time"},
        {"a negative bus time", h + "-5 W 7f 00 00 0\n", 2, "bus time"},
        {"a bus time past 64 bits", h + "99999999999999999999 D 2\n", 2, "bus time"},
        {"time going backwards", h + "500 W 7f 00 00 0\n400 W 7f 00 00 0\n", 3, "backwards"},
        {"a register past a byte", h + "5 W 7f 100 00 0\n", 2, "malformed W"},
        {"a write without its result", h + "5 W 7f 00 00\n", 2, "malformed W"},
        {"a read of more than a byte", h + "5 R 7f 00 256\n", 2, "malformed R"},
        {"an unknown event", h + "5 Q 1\n", 2, "unknown event"},
        {"a last line cut short", h + "5 W 7f 00 00 0\n6 W 7f 0", 3, "cut short"},
        {"a line past its length", h + std::string(200, '1') + "\n", 2, "longer than"},
        {"a NUL byte", h + std::string("5 D \0 2\n", 8), 2, "NUL"},
        {"two traces joined", h + "5 D 2\n" + h + "1 D 2\n", 3, "second header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.text);
        EXPECT_EQ(r.error_line, c.line);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_EQ(r.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.error;
    }
}

}  // namespace
