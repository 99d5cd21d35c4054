// What a trace of the installed program says, pass by pass: the trace is
// cut at its marks (VPCA9685_MARK_FIRST at the end of start-up,
// VPCA9685_MARK_EVERY at the end of each pass), and for each pass it gives
// the transfers, the bus and wall time, resident memory at its end, a digest
// of its traffic without the times (equal passes, equal digests), and from
// the replay the channel updates that passed through a half-written count
// while the outputs ran, and the PWM periods that started on one.
//
//   pass_report TRACE   (- for standard input: a pipe or a FIFO will do)
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "model/replay.h"
#include "model/trace.h"

namespace {

// FNV-1a over what each event did, without its time.
struct Digest {
    std::uint64_t h = 1469598103934665603ULL;
    void add(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i, v >>= 8)
            h = (h ^ (v & 0xFF)) * 1099511628211ULL;
    }
    void add(const model::trace::Event &e)
    {
        add(static_cast<std::uint64_t>(e.kind) | std::uint64_t{e.ok} << 8 |
            static_cast<std::uint64_t>(e.result) << 16 | std::uint64_t{e.wire} << 24);
        for (const model::trace::Message &m : e.messages) {
            add(std::uint64_t{m.address} | std::uint64_t{m.read} << 8 | std::uint64_t{m.bytes.size()} << 16);
            for (std::uint8_t b : m.bytes)
                add(b);
        }
        add(static_cast<std::uint64_t>(e.ns));
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pass_report TRACE\n");
        return 2;
    }
    const bool from_stdin = std::strcmp(argv[1], "-") == 0;
    std::FILE *in = from_stdin ? stdin : std::fopen(argv[1], "re");
    if (!in) {
        std::fprintf(stderr, "pass_report: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    try {
        model::trace::Reader reader(in);
        model::HalfWrittenPeriods half;
        model::Replay replay(reader.header(), half);
        model::trace::Event e, mark;
        bool marked = false;
        int pass = 0;
        Digest digest;
        std::uint64_t updates = 0, periods = 0;
        while (reader.next(e)) {
            replay.step(e);
            if (e.kind != model::trace::Kind::Mark) {
                digest.add(e);
                continue;
            }
            if (marked)
                std::printf("pass %d transfers %" PRIu64 " bus_ns %" PRId64 " wall_ns %" PRId64 " rss_kib %" PRIu64
                            " digest %016" PRIx64 " half_written_updates %" PRIu64 " half_written_periods %" PRIu64
                            "\n",
                            ++pass, e.transfers - mark.transfers, e.at - mark.at, e.wall_ns - mark.wall_ns, e.rss_kib,
                            digest.h, half.updates - updates, half.periods - periods);
            marked = true;
            mark = e;
            digest = {};
            updates = half.updates;
            periods = half.periods;
        }
    } catch (const std::exception &x) {
        std::fprintf(stderr, "pass_report: %s: %s\n", argv[1], x.what());
        return 1;
    }
    if (!from_stdin)
        std::fclose(in);
    return 0;
}
