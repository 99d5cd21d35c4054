// The readers' own trace reader alone: every line read and checked into an
// event (model::trace::Reader), replayed through nothing. What a reader
// spends on the rest is the replay and its own work. Prints the events and
// a sum of their times and bytes, so that the work cannot be left out.
#include <cstdio>

#include "model/trace.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: trace_parse TRACE\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "re");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    unsigned long long events = 0, sum = 0;
    try {
        model::trace::Reader reader(in);
        model::trace::Event e;
        while (reader.next(e)) {
            ++events;
            sum += static_cast<unsigned long long>(e.at);
            for (const model::trace::Message &m : e.messages)
                for (std::uint8_t b : m.bytes)
                    sum += b;
        }
    } catch (const model::trace::Error &e) {
        std::fprintf(stderr, "trace_parse: %s\n", e.what());
        return 1;
    }
    std::printf("%llu events, sum %llu\n", events, sum);
    std::fclose(in);
    return 0;
}
