#include "plot/plot.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pca9685/registers.h"
#include "model/replay.h"
#include "model/trace.h"

namespace {


constexpr int WIDTH = 1000, LEFT = 76, RIGHT = 64, TOP = 44, LANE = 40, GAP = 8, BOTTOM = 40;
constexpr int PLOT_W = WIDTH - LEFT - RIGHT;

// What the plot says of the trace: its chip, its length, its writes.
struct Extent {
    model::trace::Header header;
    model::BusTime end = 0;
    std::uint64_t writes = 0;  // acknowledged write transfers to the chip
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

// One reading: the replay drawn into the lanes.
void replay(std::FILE *in, Extent &x, Lanes &lanes, std::string *warning)
{
    model::trace::Reader reader(in);
    x.header = reader.header();
    model::Replay replay(reader.header(), lanes);
    model::trace::Event e;
    // A trace still being written has grown since its end was read: the
    // plot ends there, and what follows is read, not drawn (a line there
    // whose time goes back is still found).
    while (reader.next(e)) {
        if (e.at > lanes.end)
            continue;
        replay.step(e);
        if (e.kind == model::trace::Kind::Transfer && e.result == model::trace::Result::Ok)
            for (const model::trace::Message &m : e.messages)
                if (!m.read && m.address == x.header.address) {
                    ++x.writes;
                    break;
                }
    }
    if (warning)
        *warning = reader.cut();
    lanes.stretch_ended(lanes.end);
    for (Band &b : lanes.bands)
        b.advance(PLOT_W - 1, b.current);
    if (lanes.scale_us <= 0)
        lanes.scale_us = 1;
}

// Ticks at 1, 2 or 5 times a power of ten, ten or fewer across the axis.
double tick_step(double seconds)
{
    double step = std::pow(10.0, std::floor(std::log10(seconds)) - 1);
    for (int i = 0; seconds / step > 10; ++i)
        step *= i % 3 == 1 ? 2.5 : 2;
    return step;
}

void draw(std::FILE *out, const Extent &x, const Lanes &lanes)
{
    const int height = TOP + static_cast<int>(PCA9685_CHANNELS) * (LANE + GAP) + BOTTOM;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                 "font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 WIDTH, height, WIDTH, height);
    std::fprintf(out,
                 "<text x=\"%d\" y=\"18\" font-size=\"14\">High time of each channel over bus time</text>\n"
                 "<text x=\"%d\" y=\"34\" fill=\"#555\">PCA9685 at 0x%02x, oscillator %.6g MHz: %llu write "
                 "transfers, %.3f s of bus time, SCL %u kHz; lane height = one PWM period, %.1f \u00b5s</text>\n",
                 LEFT, LEFT, x.header.address, x.header.oscillator_hz / 1e6,
                 static_cast<unsigned long long>(x.writes), static_cast<double>(x.end) / 1e9, x.header.scl_hz / 1000,
                 lanes.scale_us);
    static const char *const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const int top = TOP + static_cast<int>(n) * (LANE + GAP);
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
        char point[48];
        for (int c = 0; c < PLOT_W; ++c) {
            std::snprintf(point, sizeof point, "%d,%.1f ", LEFT + c,
                          base - b.hi[static_cast<std::size_t>(c)] / lanes.scale_us * LANE);
            upper += point;
        }
        for (int c = PLOT_W - 1; c >= 0; --c) {
            std::snprintf(point, sizeof point, "%d,%.1f ", LEFT + c,
                          base - b.lo[static_cast<std::size_t>(c)] / lanes.scale_us * LANE);
            lower += point;
        }
        const char *colour = colours[n % 4];
        std::fprintf(out, "<polygon points=\"%s%s\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1\"/>\n", upper.c_str(),
                     lower.c_str(), colour, colour);
    }
    const int axis = TOP + static_cast<int>(PCA9685_CHANNELS) * (LANE + GAP);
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

bool plot(std::FILE *trace, std::FILE *svg, std::string *warning)
{
    Extent extent;
    extent.end = model::trace::end_time(trace);
    if (extent.end <= 0) {
        model::trace::Reader reader(trace);  // a header that is not sound is said so
        return false;
    }
    Lanes lanes(extent.end);
    replay(trace, extent, lanes, warning);
    draw(svg, extent, lanes);
    return true;
}
