// pca9685-plot: turns a trace of the virtual controller, or of a real bus
// the recorder wrote, into an SVG of each
// channel's high time over bus time. The trace is replayed through the
// device model, so the plot shows what the outputs did, not what was asked:
// nothing while the controller sleeps, and every half-written count.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/output_file.h"
#include "model/trace.h"
#include "options/options.h"
#include "plot/plot.h"

int main(int argc, char **argv)
{
    std::vector<std::uint8_t> chips;
    const options::Command command{
        .name = "pca9685-plot",
        .synopsis = "[--chip ADDR]... TRACE [OUTPUT.svg]",
        .about = "Plots each channel's high time over bus time, as an SVG, from a trace of the\n"
                 "virtual PCA9685 (pca9685-virtual --trace) or of a real bus recorded by\n"
                 "pca9685-virtual --record, to OUTPUT.svg or to standard output: a block of\n"
                 "lanes for each chip on the bus.\n",
        .options = {{.name = "--chip",
                     .value = "ADDR",
                     .help = "the chip at ADDR only (again: another); default every chip on the trace",
                     .take = [&](const std::string &a) { chips.push_back(model::trace::parse_chip_address(a)); }}},
        .after = "OUTPUT.svg is written whole: a failure leaves nothing under its name.\n"
                 "Exit status: 0 the plot was written, 1 the trace did not read, held no bus\n"
                 "traffic or lists no chip asked for, or the plot could not be written, 2 bad\n"
                 "usage or an output that is the trace itself.\n",
        .operands = {"TRACE", "OUTPUT.svg"},
        .required = 1,
        .surplus = "one trace and one plot at a time",
    };
    const options::Parsed parsed = options::parse(command, argc, argv);
    if (parsed.exit_status)
        return *parsed.exit_status;
    const char *path = parsed.operands[0].c_str();
    const char *output = parsed.operands.size() > 1 ? parsed.operands[1].c_str() : nullptr;
    std::FILE *in = std::fopen(path, "re");
    if (in && output && model::is_the_input(output, in)) {
        std::fprintf(stderr, "pca9685-plot: %s is the trace itself: name another file for the plot\n", output);
        std::fclose(in);
        return 2;
    }
    if (in)
        in = model::trace::rereadable(in);  // a pipe or a FIFO, read twice
    if (!in) {
        std::fprintf(stderr, "pca9685-plot: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Written whole or not at all: a failed plot leaves no half a file.
    std::unique_ptr<model::OutputFile> file;
    if (output) {
        model::OutputFile::remove_on_signal();
        file = std::make_unique<model::OutputFile>(output);
        if (!file->stream()) {
            std::fprintf(stderr, "pca9685-plot: %s\n", file->error().c_str());
            std::fclose(in);
            return 1;
        }
    }
    std::FILE *out = file ? file->stream() : stdout;
    bool drawn = false;
    try {
        std::string left_out;
        drawn = plot(in, out, chips, &left_out);
        if (!left_out.empty())
            std::fprintf(stderr, "pca9685-plot: %s: %s\n", path, left_out.c_str());
    } catch (const model::trace::Error &e) {
        std::fprintf(stderr, "pca9685-plot: %s: %s\n", path, e.what());
        std::fclose(in);
        return 1;
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "pca9685-plot: %s: %s\n", path, e.what());
        std::fclose(in);
        return 1;
    }
    std::fclose(in);
    if (!drawn) {
        std::fprintf(stderr, "pca9685-plot: %s: no bus traffic in this trace\n", path);
        return 1;
    }
    if (file ? !file->commit() : std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "pca9685-plot: %s\n",
                     file ? file->error().c_str() : (std::string("standard output: ") + std::strerror(errno)).c_str());
        return 1;
    }
    return 0;
}
