// pca9685-vcd: a virtual controller trace as a Value Change Dump, for
// PulseView, GTKWave or sigrok-cli: the sixteen outputs as the pins show
// them, or the bus's SCL and SDA bit by bit.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/output_file.h"
#include "model/trace.h"
#include "vcd/vcd.h"

namespace {

int usage(std::FILE *to, int status)
{
    std::fprintf(to, "usage: pca9685-vcd TRACE OUT.vcd [--outputs | --bus] [--from T] [--to T] [--channels LIST]\n"
                     "                  [--timescale UNIT]\n"
                     "Writes a virtual PCA9685 trace (VPCA9685_TRACE) as a Value Change Dump:\n"
                     "  --outputs        LED0 ... LED15 as the pins show them, each PWM period from the\n"
                     "                   counts the chip held when it started (the default)\n"
                     "  --bus            SCL and SDA, bit by bit, at the trace's bus clock\n"
                     "  --from T, --to T the window, in seconds of bus time (default: the whole trace)\n"
                     "  --channels LIST  the outputs to show, as 0-5,11 (default: all sixteen)\n"
                     "  --timescale UNIT the file's unit of time, 1ns to 100us (default: 100ns for the\n"
                     "                   outputs; for the bus the coarsest that keeps every phase whole)\n"
                     "OUT.vcd is written whole: a failure leaves nothing under its name.\n");
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string trace_path, out_path;
    vcd::Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const bool has_value = i + 1 < argc;
            if (arg == "--help")
                return usage(stdout, 0);
            if (arg == "--version")
                return std::printf("pca9685-vcd %s\n", PCA9685_EXERCISE_VERSION) < 0;
            if (arg == "--outputs")
                options.bus = false;
            else if (arg == "--bus")
                options.bus = true;
            else if (arg == "--from" && has_value)
                options.from = vcd::parse_seconds(argv[++i]);
            else if (arg == "--to" && has_value)
                options.to = vcd::parse_seconds(argv[++i]);
            else if (arg == "--channels" && has_value)
                options.channels = vcd::parse_channels(argv[++i]);
            else if (arg == "--timescale" && has_value)
                options.timescale_ns = vcd::parse_timescale(argv[++i]);
            else if (arg.rfind("--", 0) != 0 && trace_path.empty())
                trace_path = arg;
            else if (arg.rfind("--", 0) != 0 && out_path.empty())
                out_path = arg;
            else {
                std::fprintf(stderr, "pca9685-vcd: %s: not understood\n", arg.c_str());
                return usage(stderr, 2);
            }
        }
    } catch (const vcd::Refused &e) {
        std::fprintf(stderr, "pca9685-vcd: %s\n", e.what());
        return 2;
    }
    if (trace_path.empty() || out_path.empty())
        return usage(stderr, 2);

    std::FILE *in = std::fopen(trace_path.c_str(), "re");
    if (in && model::is_the_input(out_path, in)) {
        std::fprintf(stderr, "pca9685-vcd: %s is the trace itself: name another file for the export\n",
                     out_path.c_str());
        std::fclose(in);
        return 2;
    }
    if (in)
        in = model::trace::rereadable(in);  // a pipe or a FIFO, read twice
    if (!in) {
        std::fprintf(stderr, "pca9685-vcd: %s: %s\n", trace_path.c_str(), std::strerror(errno));
        return 1;
    }
    model::OutputFile::remove_on_signal();
    model::OutputFile out(out_path);
    if (!out.stream()) {
        std::fprintf(stderr, "pca9685-vcd: %s\n", out.error().c_str());
        std::fclose(in);
        return 1;
    }
    try {
        std::string left_out;
        vcd::write_vcd(in, out.stream(), options, &left_out);
        if (!left_out.empty())
            std::fprintf(stderr, "pca9685-vcd: %s: %s\n", trace_path.c_str(), left_out.c_str());
    } catch (const model::trace::Error &e) {
        std::fprintf(stderr, "pca9685-vcd: %s: %s\n", trace_path.c_str(), e.what());
        std::fclose(in);
        return 1;
    } catch (const vcd::Refused &e) {
        std::fprintf(stderr, "pca9685-vcd: %s: %s\n", trace_path.c_str(), e.what());
        std::fclose(in);
        return 1;
    }
    std::fclose(in);
    if (!out.commit()) {
        std::fprintf(stderr, "pca9685-vcd: %s\n", out.error().c_str());
        return 1;
    }
    return 0;
}
