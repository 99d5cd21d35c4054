// pca9685-vcd: a virtual controller trace as a Value Change Dump, for
// PulseView, GTKWave or sigrok-cli: the sixteen outputs as the pins show
// them, or the bus's SCL and SDA bit by bit.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/output_file.h"
#include "model/trace.h"
#include "options/options.h"
#include "vcd/vcd.h"

int main(int argc, char **argv)
{
    vcd::Options asked;  // what the export is to show
    const options::Command command{
        .name = "pca9685-vcd",
        .synopsis = "TRACE OUT.vcd [OPTION...]",
        .about = "Writes a trace of the virtual PCA9685 (pca9685-virtual --trace) or of a real bus\n"
                 "(pca9685-virtual --record --trace) as a Value Change Dump:\n",
        .options =
            {
                {.name = "--outputs",
                 .help = "LED0 ... LED15 as the pins show them, each PWM period from the counts the chip "
                         "held when it started (the default)",
                 .take = [&](const std::string &) { asked.bus = false; }},
                {.name = "--bus",
                 .help = "SCL and SDA, bit by bit, at the trace's bus clock",
                 .take = [&](const std::string &) { asked.bus = true; }},
                {.name = "--from",
                 .value = "T",
                 .help = "the window's start, in seconds of bus time (default: the trace's start)",
                 .take = [&](const std::string &t) { asked.from = vcd::parse_seconds("--from", t); }},
                {.name = "--to",
                 .value = "T",
                 .help = "the window's end, in seconds of bus time (default: the trace's end)",
                 .take = [&](const std::string &t) { asked.to = vcd::parse_seconds("--to", t); }},
                {.name = "--channels",
                 .value = "LIST",
                 .help = "the outputs to show, as 0-5,11 (default: all sixteen)",
                 .take = [&](const std::string &list) { asked.channels = vcd::parse_channels(list); }},
                {.name = "--chip",
                 .value = "ADDR",
                 .help = "the outputs of the chip at ADDR only (again: another); default every chip on the "
                         "trace, a scope each",
                 .take = [&](const std::string &a) { asked.chips.push_back(model::trace::parse_chip_address(a)); }},
                {.name = "--timescale",
                 .value = "UNIT",
                 .help = "the file's unit of time, 1ns to 100us (default: 100ns for the outputs; for the "
                         "bus the coarsest that keeps every phase whole)",
                 .take = [&](const std::string &unit) { asked.timescale_ns = vcd::parse_timescale(unit); }},
            },
        .after = "OUT.vcd is written whole: a failure leaves nothing under its name.\n"
                 "Exit status: 0 the file was written, 1 the trace did not read, the window holds\n"
                 "none of it, it lists no chip asked for or the file could not be written, 2 bad\n"
                 "usage or an output that is the trace itself.\n",
        .operands = {"TRACE", "OUT.vcd"},
        .required = 2,
        .surplus = "one trace and one export at a time",
    };
    const options::Parsed parsed = options::parse(command, argc, argv);
    if (parsed.exit_status)
        return *parsed.exit_status;
    const std::string &trace_path = parsed.operands[0], &out_path = parsed.operands[1];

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
        vcd::write_vcd(in, out.stream(), asked, &left_out);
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
