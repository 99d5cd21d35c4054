// pca9685-plot: turns a virtual controller trace into an SVG of each
// channel's high time over bus time. The trace is replayed through the
// device model, so the plot shows what the outputs did, not what was asked:
// nothing while the controller sleeps, and every half-written count.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "pca9685_registers.h"

namespace {

constexpr int WIDTH = 960, LEFT = 64, RIGHT = 16, TOP = 44, LANE = 40, GAP = 8, BOTTOM = 40;
constexpr int PLOT_W = WIDTH - LEFT - RIGHT;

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

struct Write {
    long long t;
    unsigned reg, value;
};

int usage()
{
    std::fprintf(stderr, "usage: pca9685-plot TRACE [OUTPUT.svg]\n"
                         "Plots each channel's high time over bus time from a trace written\n"
                         "by the virtual controller (VPCA9685_TRACE). Writes to standard\n"
                         "output when no OUTPUT is given.\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0)
        return usage();
    FILE *in = std::fopen(argv[1], "re");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    double oscillator = 25e6;
    unsigned address = 0x7F, scl = 0;
    std::vector<Write> writes;
    long long end = 0;
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
        if (line[0] == '#') {
            std::sscanf(line, "# virtual PCA9685 at 0x%x, SCL %u Hz, oscillator %lf Hz", &address, &scl, &oscillator);
            continue;
        }
        long long t;
        char op;
        unsigned a, reg, value;
        int rc;
        if (std::sscanf(line, "%lld %c", &t, &op) != 2)
            continue;
        end = t;
        if (op == 'W' && std::sscanf(line, "%*d W %x %x %x %d", &a, &reg, &value, &rc) == 4 && rc == 0 &&
            a == address)
            writes.push_back({t, reg, value});
    }
    std::fclose(in);
    if (end <= 0) {
        std::fprintf(stderr, "%s: no bus traffic in this trace\n", argv[1]);
        return 1;
    }

    vpca::Pca9685 device(vpca::Pca9685::Config{oscillator, 0});
    std::vector<Band> bands(PCA9685_CHANNELS);
    double scale = 0;
    for (const Write &w : writes) {
        device.write(static_cast<std::uint8_t>(w.reg), static_cast<std::uint8_t>(w.value), w.t);
        const bool running = device.outputs(w.t) == vpca::Outputs::Running;
        const int column = static_cast<int>((w.t * (PLOT_W - 1)) / end);
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            bands[n].advance(column, running ? device.high_time_us(n) : 0);
        if (running && device.period_us() > scale)
            scale = device.period_us();
    }
    for (Band &b : bands)
        b.advance(PLOT_W - 1, b.current);
    if (scale <= 0)
        scale = 1;

    FILE *out = argc == 3 ? std::fopen(argv[2], "we") : stdout;
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    const int height = TOP + static_cast<int>(PCA9685_CHANNELS) * (LANE + GAP) + BOTTOM;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                 "font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 WIDTH, height, WIDTH, height);
    std::fprintf(out,
                 "<text x=\"%d\" y=\"18\" font-size=\"14\">High time of each channel over bus time (%s)</text>\n"
                 "<text x=\"%d\" y=\"34\" fill=\"#555\">%zu register writes, %.3f s of bus time%s; lane height = "
                 "one PWM period, %.1f us</text>\n",
                 LEFT, argv[1], LEFT, writes.size(), end / 1e9,
                 scl ? (", SCL " + std::to_string(scl / 1000) + " kHz").c_str() : "", scale);
    static const char *const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const int top = TOP + static_cast<int>(n) * (LANE + GAP);
        const int base = top + LANE;
        std::fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f4f4\"/>\n", LEFT, top,
                     PLOT_W, LANE);
        std::fprintf(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">LED%u</text>\n", LEFT - 8,
                     top + LANE / 2 + 4, n);
        std::string upper, lower;
        const Band &b = bands[n];
        char point[48];
        for (int c = 0; c < PLOT_W; ++c) {
            std::snprintf(point, sizeof point, "%d,%.1f ", LEFT + c, base - b.hi[static_cast<std::size_t>(c)] / scale * LANE);
            upper += point;
        }
        for (int c = PLOT_W - 1; c >= 0; --c) {
            std::snprintf(point, sizeof point, "%d,%.1f ", LEFT + c, base - b.lo[static_cast<std::size_t>(c)] / scale * LANE);
            lower += point;
        }
        const char *colour = colours[n % 4];
        std::fprintf(out, "<polygon points=\"%s%s\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1\"/>\n", upper.c_str(),
                     lower.c_str(), colour, colour);
    }
    const int axis = TOP + static_cast<int>(PCA9685_CHANNELS) * (LANE + GAP);
    const double seconds = end / 1e9;
    const double step = seconds > 60 ? 10 : seconds > 12 ? 2 : seconds > 3 ? 0.5 : seconds / 5;
    for (double s = 0; s <= seconds + 1e-9; s += step) {
        const double x = LEFT + s / seconds * (PLOT_W - 1);
        std::fprintf(out,
                     "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#999\"/>\n"
                     "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%g s</text>\n",
                     x, axis - GAP, x, axis - 2, x, axis + 10, s);
    }
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">bus time</text>\n</svg>\n", LEFT + PLOT_W / 2,
                 axis + 28);
    if (out != stdout)
        std::fclose(out);
    return 0;
}
