// The figures of the program's traffic, counted by running its own start-up
// and one pass through its real bus library and libi2c down to the kernel
// stub: transfers at start-up and in a pass, and what a pass costs on the
// wire at each bus clock, from the virtual controller's timing model.
//
//   pass_figures          every figure, one "name value" line each
//   pass_figures NAME     that figure alone (for the scripts)
//   pass_figures --table  the bus table, for people
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "model/bus.h"
#include "src/exercise.h"
#include "kernel_stub.h"

namespace {

const unsigned CLOCKS[] = {100000, 400000, 1000000};

// "pass_ns" at 100 kHz is "pass_ns_100000".
std::string key(const char *name, unsigned hz)
{
    std::string k = name;
    k += '_';
    k += std::to_string(hz);
    return k;
}

std::string clock_name(unsigned hz)
{
    return hz >= 1000000 ? std::to_string(hz / 1000000) + " MHz" : std::to_string(hz / 1000) + " kHz";
}

}  // namespace

int main(int argc, char **argv)
{
    kernel_stub::counts = {};
    if (!exercise_startup()) {
        std::fprintf(stderr, "pass_figures: start-up failed on the kernel stub\n");
        return 1;
    }
    const kernel_stub::Counts startup = kernel_stub::counts;
    kernel_stub::counts = {};
    exercise_pass();
    const kernel_stub::Counts pass = kernel_stub::counts;

    std::map<std::string, std::uint64_t> figures = {
        {"startup_transfers", startup.writes + startup.reads},
        {"startup_writes", startup.writes},
        {"pass_transfers", pass.writes + pass.reads},
        {"pass_writes", pass.writes},
        {"pass_reads", pass.reads},
        {"pass_channel_updates", pass.writes / 4},
    };
    for (unsigned hz : CLOCKS) {
        const model::SmbusTiming t(hz);
        figures[key("write_ns", hz)] = static_cast<std::uint64_t>(t.write_byte_data());
        figures[key("read_ns", hz)] = static_cast<std::uint64_t>(t.read_byte_data());
        figures[key("pass_ns", hz)] =
            static_cast<std::uint64_t>(pass.writes * t.write_byte_data() + pass.reads * t.read_byte_data());
    }

    if (argc == 2 && std::strcmp(argv[1], "--table") == 0) {
        std::printf("one pass: %" PRIu64 " register writes (%" PRIu64 " channel updates), %" PRIu64
                    " reads; start-up: %" PRIu64 " transfers\n",
                    figures["pass_writes"], figures["pass_channel_updates"], figures["pass_reads"],
                    figures["startup_transfers"]);
        std::printf("%-8s %10s %10s %12s\n", "SCL", "write", "read", "pass");
        for (unsigned hz : CLOCKS)
            std::printf("%-8s %8.2fus %8.2fus %10.3f s\n", clock_name(hz).c_str(), figures[key("write_ns", hz)] / 1e3,
                        figures[key("read_ns", hz)] / 1e3, figures[key("pass_ns", hz)] / 1e9);
        return 0;
    }
    if (argc == 2) {
        const auto f = figures.find(argv[1]);
        if (f == figures.end()) {
            std::fprintf(stderr, "pass_figures: no figure %s\n", argv[1]);
            return 2;
        }
        std::printf("%" PRIu64 "\n", f->second);
        return 0;
    }
    if (argc > 2) {
        std::fprintf(stderr, "usage: pass_figures [NAME | --table]\n");
        return 2;
    }
    for (const auto &[name, value] : figures)
        std::printf("%s %" PRIu64 "\n", name.c_str(), value);
    return 0;
}
