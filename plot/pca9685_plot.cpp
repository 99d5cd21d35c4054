// pca9685-plot: turns a virtual controller trace into an SVG of each
// channel's high time over bus time. The trace is replayed through the
// device model, so the plot shows what the outputs did, not what was asked:
// nothing while the controller sleeps, and every half-written count.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "model/output_file.h"
#include "plot/plot.h"
#include "model/trace.h"

namespace {

int usage(std::FILE *to, int status)
{
    std::fprintf(to, "usage: pca9685-plot TRACE [OUTPUT.svg]\n"
                         "Plots each channel's high time over bus time from a trace written\n"
                         "by the virtual controller (VPCA9685_TRACE). Writes to standard\n"
                         "output when no OUTPUT is given.\n");
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return usage(stdout, 0);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return std::printf("pca9685-plot %s\n", PCA9685_EXERCISE_VERSION) < 0;
    if (argc < 2 || argc > 3)
        return usage(stderr, 2);
    const char *path = argv[1];
    std::FILE *in = std::fopen(path, "re");
    if (in && argc == 3 && model::is_the_input(argv[2], in)) {
        std::fprintf(stderr, "pca9685-plot: %s is the trace itself: name another file for the plot\n", argv[2]);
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
    if (argc == 3) {
        model::OutputFile::remove_on_signal();
        file = std::make_unique<model::OutputFile>(argv[2]);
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
        drawn = plot(in, out, &left_out);
        if (!left_out.empty())
            std::fprintf(stderr, "pca9685-plot: %s: %s\n", path, left_out.c_str());
    } catch (const model::trace::Error &e) {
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
