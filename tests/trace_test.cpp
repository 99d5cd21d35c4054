// The trace format: what the controller writes reads back as it was, and a
// trace that is not one fails on the line that shows it.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "model/trace.h"

namespace {

namespace trace = model::trace;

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

TEST(Trace, EveryEventReadsBackAsWritten)
{
    const trace::Header one{.scl_hz = 400000,
                            .chips = {{.address = 0x40, .oscillator_hz = 27e6, .extclk_hz = 10e6}},
                            .run = "4242-1797818107.3"};
    // Several chips: each listed, and a C event names its chip.
    const trace::Header several{.scl_hz = 400000,
                                .chips = {{.address = 0x40, .oscillator_hz = 27e6, .extclk_hz = 10e6},
                                          {.address = 0x40, .oscillator_hz = 24.25e6, .clash = true},
                                          {.address = 0x7F}},
                                .run = "4242-1797818107.3"};
    model::Pca9685::Image chip{.woke_at = 1500000, .pointer = 0x09};
    for (unsigned r = 0; r < 256; ++r)
        chip.regs[r] = static_cast<std::uint8_t>(255 - r);
    chip.written[0] = chip.written[15] = true;
    // With OCH set: LED3's ON_L and OFF_H loaded, ALL_LED's ON_H.
    model::Pca9685::Image staged = chip;
    staged.staged_mask[3] = 0x9;
    staged.staged[3 * 4] = 0x12;
    staged.staged[3 * 4 + 3] = 0x0F;
    staged.staged_mask[16] = 0x2;
    staged.staged[16 * 4 + 1] = 0x04;
    using R = trace::Result;
    const auto nacked = [](trace::Event e, std::size_t wire) {
        e.wire = wire;
        return e;
    };
    std::vector<trace::Event> events = {
        {.at = 0, .kind = trace::Kind::Setup, .ok = false},
        trace::transfer(70000, R::Ok, {{.address = 0x40, .bytes = {0xFE, 0x13}}}),
        trace::transfer(140000, R::Lost, {{.address = 0x7F, .bytes = {0x09, 0x10}}}),
        // Lost after its address byte: a recorder's adapter timed out.
        nacked(trace::transfer(140000, R::Lost, {{.address = 0x7F, .bytes = {0x00, 0x31}}}), 1),
        trace::transfer(232500, R::Ok, {{.address = 0x40, .bytes = {0x00}}, {.address = 0x40, .read = true, .bytes = {0xA1}}}),
        nacked(trace::transfer(242500, R::AddressNack, {{.address = 0x41, .bytes = {0x00}}}), 1),
        nacked(trace::transfer(262500, R::DataNack, {{.address = 0x40, .bytes = {0x50, 0x00, 0x00}}}), 2),
        trace::transfer(300000, R::Ok, {{.address = 0x00}}),
        trace::transfer(325000, R::Ok, {{.address = 0x40, .read = true, .bytes = std::vector<std::uint8_t>(8192, 0xA5)}}),
        {.at = 2325000, .kind = trace::Kind::Delay, .ns = 2000001},
        {.at = 2400000, .kind = trace::Kind::Chip, .chip = chip},
        {.at = 2400000, .kind = trace::Kind::Chip, .chip = staged},
        {.at = INT64_MAX, .kind = trace::Kind::Mark, .transfers = 6, .rss_kib = 3184, .wall_ns = 123456789},
    };
    for (const trace::Header *header : {&one, &several}) {
        const bool named = header == &several;
        SCOPED_TRACE(named ? "several chips" : "one chip");
        for (trace::Event &e : events)
            if (e.kind == trace::Kind::Chip)
                e.chip_address = named ? 0x40 : 0;
        std::string text = trace::header_line(*header);
        EXPECT_EQ(text.rfind(named ? "# pca9685-trace 3 " : "# pca9685-trace 2 ", 0), 0u) << text;
        for (const trace::Event &e : events)
            text += trace::event_line(e);
        const Read r = read(text);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.header.chips, header->chips);
        EXPECT_EQ(r.header.scl_hz, 400000u);
        EXPECT_EQ(r.header.run, header->run);
        ASSERT_EQ(r.events.size(), std::size(events));
        for (std::size_t i = 0; i < r.events.size(); ++i)
            EXPECT_TRUE(r.events[i] == events[i]) << "event " << i << ": " << trace::event_line(events[i]).substr(0, 80);
    }
}

TEST(Trace, ALastLineCutShortIsLeftOutAndSaidSo)
{
    // A writer killed mid-line: every line before it is sound.
    const std::string text = trace::header_line({}) + "5 I ok 3 w7f 00 00\n6 I ok 3 w7f 0";
    std::FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    trace::Reader reader(in);
    trace::Event e;
    std::size_t events = 0;
    while (reader.next(e))
        ++events;
    std::fclose(in);
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(reader.cut(), "line 3 cut short (14 bytes and no end of line): left out, the trace read to line 2");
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
        {"the first format, of register writes", "# pca9685-trace 1 address=0x7f\n", 1, "version 1"},
        {"a header without the oscillator", "# pca9685-trace 2 address=0x7f scl_hz=100000 extclk_hz=0\n", 1,
         "lacks oscillator_hz"},
        {"an address no chip has", "# pca9685-trace 2 address=0x80 scl_hz=100000 oscillator_hz=1 extclk_hz=0\n", 1,
         "address=0x80"},
        {"an oscillator no chip has", "# pca9685-trace 2 address=0x7f scl_hz=100000 oscillator_hz=2.5e76 extclk_hz=0\n",
         1, "oscillator_hz=2.5e76"},
        {"a letter in the bus time", h + "28x400 I ok 3 w7f 00 00\n", 2, "bus time"},
        {"a negative bus time", h + "-5 I ok 3 w7f 00 00\n", 2, "bus time"},
        {"a bus time past 64 bits", h + "99999999999999999999 D 2\n", 2, "bus time"},
        {"time going backwards", h + "500 I ok 3 w7f 00 00\n400 I ok 3 w7f 00 00\n", 3, "backwards"},
        {"a byte past a byte", h + "5 I ok 3 w7f 100 00\n", 2, "malformed I"},
        {"an address past 7 bits", h + "5 I ok 1 w80\n", 2, "malformed I"},
        {"bytes before the first address", h + "5 I ok 2 00 w7f\n", 2, "malformed I"},
        {"no messages", h + "5 I ok 0\n", 2, "malformed I"},
        {"an unknown result", h + "5 I nak 3 w7f 00 00\n", 2, "malformed I"},
        {"a whole transfer short of its bytes", h + "5 I ok 2 w7f 00 00\n", 2, "malformed I"},
        {"a NACK past the bytes listed", h + "5 I nxio 4 w7f 00 00\n", 2, "malformed I"},
        {"a transfer lost past the bytes listed", h + "5 I lost 4 w7f 00 00\n", 2, "malformed I"},
        {"a transfer lost before its first byte", h + "5 I lost 0 w7f 00 00\n", 2, "malformed I"},
        {"a chip short of its registers", h + "5 C -1 00 0000 11 04\n", 2, "malformed C"},
        {"an empty run name", "# pca9685-trace 2 address=0x7f scl_hz=100000 oscillator_hz=1 extclk_hz=0 run=\n",
         1, "run="},
        {"an unknown event", h + "5 Q 1\n", 2, "unknown event"},
        {"a header cut short", "# pca9685-trace 2 address=0x7f", 1, "cut short"},
        {"a line past its length", h + std::string(trace::MAX_LINE + 1, '1') + "\n", 2, "longer than"},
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
