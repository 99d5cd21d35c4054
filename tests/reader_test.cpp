// The trace readers on what a user gives them: here, a trace that grows
// while it is read (a paced run still writing it), and a count that stood
// for less than the plot's column shows.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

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

// A column of the plot spans the lowest and the highest high time the
// output had in it, so that a count that stood for less than a column
// still shows. Awake, LED0 at 1024 counts of 4096 (a quarter of a period,
// 7.3.3) for 10 s, but for 0.3 ms at 3072 counts halfway: the lane is a
// period high, and the column or two that hold both reach from a quarter
// of it to three quarters.
TEST(Plot, AColumnSpansTheLowestAndHighestHighTimeInIt)
{
    const std::string text = trace::header_line({}) + write_at(287700, 0x00, 0x00) + write_at(2000000, 0x09, 0x04) +
                             write_at(5000000000LL, 0x09, 0x0C) + write_at(5000300000LL, 0x09, 0x04) +
                             write_at(10000000000LL, 0x09, 0x04);
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    const std::string svg = svg_of(in);
    std::fclose(in);
    // LED0's lane, the first, and its band: the top's points left to
    // right, then the bottom's right to left.
    const std::size_t lane = svg.find("fill=\"#f4f4f4\"");
    ASSERT_NE(lane, std::string::npos);
    const std::size_t rect = svg.rfind("<rect", lane);
    const double top = std::atof(svg.c_str() + svg.find("y=\"", rect) + 3);
    const double height = std::atof(svg.c_str() + svg.find("height=\"", rect) + 8);
    const std::size_t points = svg.find("points=\"", lane) + 8;
    std::istringstream band(svg.substr(points, svg.find('"', points) - points));
    std::map<int, std::pair<double, double>> column;  // x: the top's y, the bottom's
    std::map<int, int> seen;
    for (std::string point; band >> point;) {
        const int x = std::atoi(point.c_str());
        const double y = std::atof(point.c_str() + point.find(',') + 1);
        (seen[x]++ ? column[x].second : column[x].first) = y;
    }
    ASSERT_GT(column.size(), 100u);
    const double quarter = top + height * 3 / 4, three_quarters = top + height / 4;  // y grows downwards
    int both = 0;
    for (const auto &[x, y] : column) {
        if (y.first > three_quarters + 0.05)
            continue;
        ++both;
        EXPECT_NEAR(y.first, three_quarters, 0.05) << "x " << x;
        EXPECT_NEAR(y.second, quarter, 0.05) << "x " << x << ": the lowest in the column too";
    }
    EXPECT_GE(both, 1) << "3072 counts for 0.3 ms show";
    EXPECT_LE(both, 2);
}

}  // namespace
