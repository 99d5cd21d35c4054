// The trace readers on what a user gives them: here, a trace that grows
// while it is read (a paced run still writing it).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "model/trace.h"
#include "plot/plot.h"

namespace {

namespace trace = model::trace;

// A stream whose end, looked for, is `first`'s, and whose text, read
// after that, is `second`: the file as a writer left it at each moment.
struct Growing {
    std::string first, second;
    std::size_t at = 0;
    bool again = false;
};

FILE *growing(Growing &g)
{
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t n) -> ssize_t {
        auto &g = *static_cast<Growing *>(c);
        const std::string &text = g.again ? g.second : g.first;
        const std::size_t k = std::min(n, text.size() - std::min(g.at, text.size()));
        text.copy(buf, k, g.at);
        g.at += k;
        return static_cast<ssize_t>(k);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        auto &g = *static_cast<Growing *>(c);
        if (whence == SEEK_END) {
            g.at = g.first.size() + static_cast<std::size_t>(*offset);
        } else if (whence == SEEK_SET) {
            g.at = static_cast<std::size_t>(*offset);
            g.again = g.again || g.at == 0;  // read from the start: it has grown
        } else {
            g.at += static_cast<std::size_t>(*offset);
        }
        *offset = static_cast<off64_t>(g.at);
        return 0;
    };
    return fopencookie(&g, "r", io);
}

std::string write_at(model::BusTime at, std::uint8_t reg, std::uint8_t value)
{
    return trace::event_line(trace::transfer(at, trace::Result::Ok, {{.address = 0x7F, .bytes = {reg, value}}}));
}

std::string svg_of(FILE *in)
{
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    EXPECT_TRUE(plot(in, out));
    std::fclose(out);
    std::string svg(text, size);
    std::free(text);
    return svg;
}

TEST(Plot, ATraceThatGrowsWhileItIsReadIsDrawnToWhereItWasMeasured)
{
    // Awake, LED0 at half duty; then, by the second reading, far later
    // writes to every channel.
    const std::string first = trace::header_line({}) + write_at(287700, 0x00, 0x00) + write_at(2000000, 0x09, 0x08);
    std::string later = first;
    for (unsigned n = 0; n < 16; ++n)
        later += write_at(50000000000LL + n * 287700, static_cast<std::uint8_t>(0x09 + 4 * n), 0x04);
    Growing g{first, later};
    FILE *in = growing(g);
    const std::string drawn = svg_of(in);
    std::fclose(in);
    ASSERT_TRUE(g.again) << "read after it grew";
    FILE *whole = fmemopen(const_cast<char *>(first.data()), first.size(), "r");
    EXPECT_EQ(drawn, svg_of(whole)) << "the plot of the trace as it was measured";
    std::fclose(whole);
}

}  // namespace
