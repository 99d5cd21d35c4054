#include "preload/trace_file.h"
#include "preload/libc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vpca {

namespace trace = model::trace;

namespace {

void trace_failed(Controller &c)
{
    report_lost_output(c, "cannot write the trace to " + c.settings.trace + ": " +
                              std::strerror(c.trace->errno_value()));
    c.trace.reset();
}

std::uint64_t resident_kib()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident * (sysconf(_SC_PAGESIZE) / 1024));
}

// A regular file the trace goes to, locked: when it holds this command's
// trace of the chip in the state file, the trace goes on at its end;
// otherwise it begins anew. True when it goes on.
bool join_trace(Controller &c, int fd, const std::string &header)
{
    if (flock(fd, LOCK_EX) != 0)
        return false;
    std::string first(header.size(), '\0');
    const bool same = c.state && pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
                      first == header;
    if (!same && libc::ftruncate(fd, 0) != 0)
        report_lost_output(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    if (!same)
        (void)!::write(fd, header.data(), header.size());  // checked by the writer's next line
    flock(fd, LOCK_UN);
    return same;
}

// How the transfer went on the wire: the result the trace gives it.
trace::Result result_of(const model::Bus &bus, int rc)
{
    if (bus.last_wire().lost)
        return trace::Result::Lost;
    if (rc == -ENXIO)
        return trace::Result::AddressNack;
    return rc == 0 ? trace::Result::Ok : trace::Result::DataNack;
}

}  // namespace

// The first process with the controller names the command, and every
// process it starts inherits the name.
void name_the_run()
{
    if (std::getenv("VPCA9685_RUN"))
        return;
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    const std::string run = std::to_string(getpid()) + "-" + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    setenv("VPCA9685_RUN", run.c_str(), 0);
}

void start_trace(Controller &c)
{
    if (c.settings.trace.empty())
        return;
    const char *run = std::getenv("VPCA9685_RUN");
    const std::string header = trace::header_line({.address = c.settings.address,
                                                   .scl_hz = c.settings.scl_hz,
                                                   .oscillator_hz = c.settings.oscillator_hz,
                                                   .extclk_hz = c.settings.extclk_hz,
                                                   .run = c.state && run ? run : ""});
    // A FIFO or a device is written in place, from the start.
    struct stat st{};
    const bool regular = stat(c.settings.trace.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    const int flags = regular ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = open(c.settings.trace.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd == -1) {
        report_lost_output(c, "cannot write the trace to " + c.settings.trace + ": " + std::strerror(errno));
        return;
    }
    c.trace = std::make_unique<trace::Writer>(fd);
    if (regular) {
        // A chip kept in a file is not in its power-on state: the trace
        // begins with what it holds.
        const auto begin = [&] {
            if (!join_trace(c, fd, header) && c.state)
                record(c, {.at = c.bus.now(), .kind = trace::Kind::Chip, .chip = c.bus.device().image()});
        };
        if (c.state) {
            // Lines go out in turn with the other processes on the chip.
            c.trace->share();
            with_chip(c, begin);
        } else {
            begin();
        }
    } else if (!c.trace->put(header)) {
        trace_failed(c);
    }
}

void record(Controller &c, const trace::Event &e)
{
    if (c.trace && !c.trace->put(trace::event_line(e)))
        trace_failed(c);
}

void record_transfer(Controller &c, const model::Message *messages, std::size_t count, int rc)
{
    // Up to the byte nobody acknowledged.
    if (c.trace &&
        !c.trace->put_transfer(c.bus.now(), result_of(c.bus, rc), c.bus.last_wire().bytes, messages, count))
        trace_failed(c);
    ++c.transfers;
    const std::uint64_t first = c.settings.mark_first, every = c.settings.mark_every;
    const bool mark = c.transfers == first || (every && c.transfers > first && (c.transfers - first) % every == 0);
    if (mark) {
        trace::Event e{.at = c.bus.now(), .kind = trace::Kind::Mark};
        e.transfers = c.transfers;
        e.rss_kib = resident_kib();
        e.wall_ns = monotonic_ns() - c.wall_origin;
        record(c, e);
    }
}

void close_trace(Controller &c)
{
    if (c.trace && !c.trace->close())
        trace_failed(c);
    c.trace.reset();
}

}  // namespace vpca
