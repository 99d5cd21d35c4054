#include "plot/plot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pca9685/registers.h"
#include "model/number.h"
#include "model/replay.h"
#include "model/trace.h"

namespace {


constexpr int WIDTH = 1000, LEFT = 76, RIGHT = 64, TOP = 44, LANE = 40, GAP = 8, BOTTOM = 40, BLOCK_HEAD = 24;
constexpr int PLOT_W = WIDTH - LEFT - RIGHT;

// What the plot says of the trace: its chips, its length.
struct Extent {
    model::trace::Header header;
    model::BusTime end = 0;
};

// One lane: the lowest and highest high time in each pixel column.
struct Band {
    std::vector<double> lo = std::vector<double>(PLOT_W, NAN), hi = std::vector<double>(PLOT_W, NAN);
    double current = 0;
    int last_column = 0;

    void take(int column, double value)
    {
        double &l = lo[static_cast<std::size_t>(column)], &h = hi[static_cast<std::size_t>(column)];
        l = std::isnan(l) || value < l ? value : l;
        h = std::isnan(h) || value > h ? value : h;
    }
    // The output held `current` up to this column, then became `value`.
    void advance(int column, double value)
    {
        for (int c = last_column; c <= column; ++c)
            take(c, current);
        take(column, value);
        current = value;
        last_column = column;
    }
};

// The replay's output changes, binned into pixel columns.
struct Lanes : model::Replay::Listener {
    explicit Lanes(model::BusTime end) : end(end) {}

    int column(model::BusTime at) const
    {
        const double c = static_cast<double>(at) / static_cast<double>(end) * (PLOT_W - 1);
        return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(PLOT_W - 1)));
    }
    // The lanes' scale is the period the counter ran with longest: at
    // start-up it may run a moment at the power-on prescale.
    void counter(model::BusTime at, bool running, double period_ns) override
    {
        stretch_ended(at);
        running_since = running ? at : -1;
        period_us = period_ns / 1000;
    }
    void stretch_ended(model::BusTime at)
    {
        if (running_since >= 0 && at - running_since > longest) {
            longest = at - running_since;
            scale_us = period_us;
        }
    }
    void output(model::BusTime at, unsigned channel, unsigned, double high_us) override
    {
        bands[channel].advance(column(at), high_us);
    }

    model::BusTime end;
    std::vector<Band> bands = std::vector<Band>(PCA9685_CHANNELS);
    double scale_us = 0;
    model::BusTime running_since = -1, longest = -1;
    double period_us = 0;
};

// A chip's block of lanes: its outputs, and its acknowledged write
// transfers to its own address.
struct Block {
    Block(const model::ChipSpec &c, model::BusTime end) : chip(c), lanes(end) {}
    model::ChipSpec chip;
    Lanes lanes;
    std::uint64_t writes = 0;
};

// One reading: the replay drawn into each chip's lanes.
void replay(std::FILE *in, Extent &x, std::vector<std::unique_ptr<Block>> &blocks,
            const std::vector<std::uint8_t> &chips, std::string *warning)
{
    model::trace::Reader reader(in);
    x.header = reader.header();
    const std::vector<bool> chosen = model::trace::chosen_chips(x.header, chips);
    std::vector<model::Replay::Listener *> listeners(chosen.size(), nullptr);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) {
            blocks.push_back(std::make_unique<Block>(x.header.chips[i], x.end));
            listeners[i] = &blocks.back()->lanes;
        }
    model::Replay replay(reader.header(), listeners);
    std::array<std::uint64_t, 128> writes{};  // acknowledged write transfers, by address
    model::trace::Event e;
    // A trace still being written has grown since its end was read: the
    // plot ends there, and what follows is read, not drawn (a line there
    // whose time goes back is still found).
    while (reader.next(e)) {
        if (e.at > x.end)
            continue;
        replay.step(e);
        if (e.kind != model::trace::Kind::Transfer || e.result != model::trace::Result::Ok)
            continue;
        // A transfer counts once for each address it wrote to.
        std::array<bool, 128> counted{};
        for (const model::trace::Message &m : e.messages)
            if (!m.read && !counted[m.address & 0x7F]) {
                counted[m.address & 0x7F] = true;
                ++writes[m.address & 0x7F];
            }
    }
    for (const auto &b : blocks)
        b->writes = writes[b->chip.address & 0x7F];
    if (warning)
        *warning = reader.cut();
    for (const auto &b : blocks) {
        Lanes &lanes = b->lanes;
        lanes.stretch_ended(lanes.end);
        for (Band &band : lanes.bands)
            band.advance(PLOT_W - 1, band.current);
        if (lanes.scale_us <= 0)
            lanes.scale_us = 1;
    }
}

// Ticks at 1, 2 or 5 times a power of ten, ten or fewer across the axis.
double tick_step(double seconds)
{
    double step = std::pow(10.0, std::floor(std::log10(seconds)) - 1);
    for (int i = 0; seconds / step > 10; ++i)
        step *= i % 3 == 1 ? 2.5 : 2;
    return step;
}

// "X,Y " with Y to one decimal place, as printf's "%d,%.1f " writes it
// (to_chars rounds the same, exactly), without printf's cost: a plot has
// 1,848 of them a lane.
void append_point(std::string &out, int x, double y)
{
    char text[48];
    char *p = model::put_decimal(text, static_cast<std::uint64_t>(x));
    *p++ = ',';
    p = std::to_chars(p, text + sizeof text - 1, y, std::chars_format::fixed, 1).ptr;
    *p++ = ' ';
    out.append(text, static_cast<std::size_t>(p - text));
}

// A block of sixteen lanes, from `top`.
void draw_lanes(std::FILE *out, const Lanes &lanes, int top_of_block)
{
    static const char *const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const int top = top_of_block + static_cast<int>(n) * (LANE + GAP);
        const int base = top + LANE;
        std::fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f4f4\"/>\n", LEFT, top,
                     PLOT_W, LANE);
        // The datasheet's name and the channel's number; on the right, the
        // lane's scale in us of high time.
        std::fprintf(out,
                     "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">LED%u</text>\n"
                     "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#555\" font-size=\"9\">channel %u</text>\n",
                     LEFT - 8, top + LANE / 2, n, LEFT - 8, top + LANE / 2 + 11, n);
        std::fprintf(out,
                     "<text x=\"%d\" y=\"%d\" fill=\"#555\" font-size=\"9\">%.0f \u00b5s</text>\n"
                     "<text x=\"%d\" y=\"%d\" fill=\"#555\" font-size=\"9\">0</text>\n",
                     LEFT + PLOT_W + 4, top + 8, lanes.scale_us, LEFT + PLOT_W + 4, base);
        std::string upper, lower;
        const Band &b = lanes.bands[n];
        for (int c = 0; c < PLOT_W; ++c)
            append_point(upper, LEFT + c, base - b.hi[static_cast<std::size_t>(c)] / lanes.scale_us * LANE);
        for (int c = PLOT_W - 1; c >= 0; --c)
            append_point(lower, LEFT + c, base - b.lo[static_cast<std::size_t>(c)] / lanes.scale_us * LANE);
        const char *colour = colours[n % 4];
        std::fprintf(out, "<polygon points=\"%s%s\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1\"/>\n", upper.c_str(),
                     lower.c_str(), colour, colour);
    }
}

// A plot of one chip has its line of particulars under the title; of
// several, each block has its own above its lanes.
void draw(std::FILE *out, const Extent &x, const std::vector<std::unique_ptr<Block>> &blocks)
{
    const bool one = blocks.size() == 1;
    const int block_height = static_cast<int>(PCA9685_CHANNELS) * (LANE + GAP) + (one ? 0 : BLOCK_HEAD);
    const int height = TOP + static_cast<int>(blocks.size()) * block_height + BOTTOM;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                 "font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 WIDTH, height, WIDTH, height);
    if (one) {
        const Block &b = *blocks.front();
        std::fprintf(out,
                     "<text x=\"%d\" y=\"18\" font-size=\"14\">High time of each channel over bus time</text>\n"
                     "<text x=\"%d\" y=\"34\" fill=\"#555\">PCA9685 at 0x%02x, oscillator %.6g MHz: %llu write "
                     "transfers, %.3f s of bus time, SCL %u kHz; lane height = one PWM period, %.1f \u00b5s</text>\n",
                     LEFT, LEFT, b.chip.address, b.chip.oscillator_hz / 1e6, static_cast<unsigned long long>(b.writes),
                     static_cast<double>(x.end) / 1e9, x.header.scl_hz / 1000, b.lanes.scale_us);
        draw_lanes(out, b.lanes, TOP);
    } else {
        std::fprintf(out,
                     "<text x=\"%d\" y=\"18\" font-size=\"14\">High time of each channel over bus time, "
                     "%zu chips</text>\n"
                     "<text x=\"%d\" y=\"34\" fill=\"#555\">%.3f s of bus time, SCL %u kHz; lane height = one PWM "
                     "period of the chip</text>\n",
                     LEFT, blocks.size(), LEFT, static_cast<double>(x.end) / 1e9, x.header.scl_hz / 1000);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block &b = *blocks[i];
            const int top = TOP + static_cast<int>(i) * block_height;
            std::fprintf(out,
                         "<text x=\"%d\" y=\"%d\" font-size=\"13\">PCA9685 at 0x%02x%s</text>\n"
                         "<text x=\"%d\" y=\"%d\" fill=\"#555\">oscillator %.6g MHz: %llu write transfers; "
                         "lane height %.1f \u00b5s</text>\n",
                         LEFT - 60, top + 12, b.chip.address, b.chip.clash ? " (a second chip there: clash)" : "",
                         LEFT + 160, top + 12, b.chip.oscillator_hz / 1e6, static_cast<unsigned long long>(b.writes),
                         b.lanes.scale_us);
            draw_lanes(out, b.lanes, top + BLOCK_HEAD);
        }
    }
    const int axis = TOP + static_cast<int>(blocks.size()) * block_height;
    const double seconds = static_cast<double>(x.end) / 1e9;
    const double step = tick_step(seconds);
    for (int i = 0; i * step <= seconds * (1 + 1e-12); ++i) {
        const double s = i * step;
        const double px = LEFT + s / seconds * (PLOT_W - 1);
        std::fprintf(out,
                     "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#999\"/>\n"
                     "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%g s</text>\n",
                     px, axis - GAP, px, axis - 2, px, axis + 10, s);
    }
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">bus time</text>\n</svg>\n", LEFT + PLOT_W / 2,
                 axis + 28);
}

}  // namespace

bool plot(std::FILE *trace, std::FILE *svg, const std::vector<std::uint8_t> &chips, std::string *warning)
{
    Extent extent;
    extent.end = model::trace::end_time(trace);
    if (extent.end <= 0) {
        model::trace::Reader reader(trace);  // a header that is not sound is said so
        return false;
    }
    std::vector<std::unique_ptr<Block>> blocks;
    replay(trace, extent, blocks, chips, warning);
    draw(svg, extent, blocks);
    return true;
}
