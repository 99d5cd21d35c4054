/*
 * Turns the records that the command's processes leave in the rings into lines of a trace file,
 * and writes the summary of the chip at the end of the run. A TraceOut opens its file either on
 * construction or at the first chip record, then turns one record at a time into a line. The first
 * failure is latched: it is reported once, the writer is dropped, later records are ignored and
 * close() returns false. The free functions find a real bus's clock, write the summary and
 * recognise output paths that lead to a bus node.
 */
#include "supervisor/outputs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "model/output_file.h"
#include "model/report.h"
#include "kernel/i2c_dev.h"
#include "model/state_file.h"

namespace supervisor {

namespace trace = model::trace;

namespace {

// Resident memory of a process of the command, as a mark gives it: read
// when the supervisor takes the mark, a few milliseconds after it.
std::uint64_t resident_kib(std::uint32_t pid)
{
    // The second field of statm counts resident pages: 2500 pages of 4096 bytes give 10000 KiB. A
    // process already gone leaves no file to open, and the result is 0.
    long pages = 0, resident = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident * (sysconf(_SC_PAGESIZE) / 1024));
}

}  // namespace

TraceOut::TraceOut(std::string path, model::trace::Header header, bool from_chip, bool keeps_chip)
    : path_(std::move(path)), header_(std::move(header)), from_chip_(from_chip), keeps_chip_(keeps_chip)
{
    if (!from_chip_)
        begin();
}

void TraceOut::lost()
{
    // The message needs the writer's saved error, so the writer is released only afterwards. With
    // no writer the open itself failed, and errno still holds the cause.
    if (!failed_)
        std::fprintf(stderr, "virtual PCA9685: cannot write the trace to %s: %s\n", path_.c_str(),
                     std::strerror(writer_ ? writer_->errno_value() : errno));
    failed_ = true;
    writer_.reset();
}

void TraceOut::begin()
{
    if (path_.empty())
        return;
    // The recorder's file is opened before the supervisor forks; close-on-exec keeps the
    // descriptor out of the command.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd == -1)
        return lost();
    writer_ = std::make_unique<trace::Writer>(fd);
    if (!writer_->put(trace::header_line(header_)))
        lost();
}

void TraceOut::take(const vbus::Record &r)
{
    if (path_.empty() || failed_)
        return;
    // Only a chip's trace gets here without a writer, as the recorder's was begun or marked failed
    // on construction. If no 'C' record ever comes, the file is neither created nor truncated.
    if (!writer_) {
        if (r.kind != 'C')
            return;  // the chip's trace begins with the command's first event
        begin();
        if (!writer_)
            return;
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&r);
    bool ok = true;
    switch (r.kind) {
    case 'C':
        // A chip kept in a file is not in its power-on state: the trace
        // begins with what it holds.
        if (keeps_chip_ && r.value >= 0 && static_cast<std::size_t>(r.value) < header_.chips.size()) {
            trace::Event e{.at = r.at, .kind = trace::Kind::Chip, .chip = model::decode_chip(bytes + sizeof r)};
            if (!trace::one_chip_form(header_))
                e.chip_address = header_.chips[static_cast<std::size_t>(r.value)].address;
            ok = writer_->put(trace::event_line(e));
        }
        break;
    case 'I': {
        model::Message m[64];
        const auto *msg = reinterpret_cast<const vbus::RecordMessage *>(bytes + sizeof r);
        // The message headers are followed by the data of all messages, back to back. The offset
        // uses the full r.count, not the count capped at 64, or the data of a longer transfer
        // would be sought among its headers.
        const std::uint8_t *data = bytes + sizeof r + r.count * sizeof(vbus::RecordMessage);
        const std::size_t count = r.count < std::size(m) ? r.count : std::size(m);
        for (std::size_t i = 0; i < count; ++i) {
            m[i] = {msg[i].address, msg[i].read != 0, const_cast<std::uint8_t *>(data), msg[i].length};
            data += msg[i].length;
        }
        ok = writer_->put_transfer(r.at, static_cast<trace::Result>(r.result), r.wire, m, count);
        break;
    }
    case 'S': ok = writer_->put(trace::event_line({.at = r.at, .kind = trace::Kind::Setup, .ok = r.value != 0})); break;
    case 'D': ok = writer_->put(trace::event_line({.at = r.at, .kind = trace::Kind::Delay, .ns = r.value})); break;
    case 'M': {
        trace::Event e{.at = r.at, .kind = trace::Kind::Mark};
        e.transfers = static_cast<std::uint64_t>(r.value);
        e.rss_kib = resident_kib(r.pid);
        e.wall_ns = r.wall;
        ok = writer_->put(trace::event_line(e));
        break;
    }
    default: break;
    }
    if (!ok)
        lost();
}

bool TraceOut::close()
{
    // No writer means that nothing was begun or that a failure already dropped it; failed_ tells
    // the two apart.
    if (writer_ && !writer_->close())
        lost();
    writer_.reset();
    return !failed_;
}

unsigned real_bus_clock(const vpca::Settings &s, bool asked)
{
    if (asked)
        return s.scl_hz;
    const std::string path = "/sys/bus/i2c/devices/i2c-" + std::to_string(s.bus_number) + "/of_node/clock-frequency";
    unsigned char be[4];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && read(fd, be, 4) == 4;
    if (fd >= 0)
        ::close(fd);
    // Device tree cells are big-endian: bytes 00 01 86 A0 give 100000 Hz. An unreadable property
    // counts as 0, which the range check below turns into the configured clock.
    const unsigned hz = got ? (unsigned{be[0]} << 24 | unsigned{be[1]} << 16 | unsigned{be[2]} << 8 | be[3]) : 0;
    return hz >= 1000 && hz <= 5000000 ? hz : s.scl_hz;
}

bool write_summary(const vpca::Settings &settings, const model::Bus &bus)
{
    const std::string text = model::summary(bus);
    if (settings.summary_to_stderr)
        return model::put_all(stderr, text);
    if (settings.summary.empty())
        return true;
    model::OutputFile file(settings.summary);
    // The commit is reached only once the whole text has been written.
    if (!file.stream() || !model::put_all(file.stream(), text) || !file.commit()) {
        std::fprintf(stderr, "virtual PCA9685: cannot write the summary to %s\n", file.error().c_str());
        return false;
    }
    return true;
}

bool names_a_bus(const std::string &path)
{
    if (kernel::names_i2c_dev_node(path.c_str()))
        return true;
    // A link to where a node would be, dangling where there is none.
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    // readlink adds no terminator, hence the byte kept free in the buffer.
    target[n] = '\0';
    return target[0] == '/' && kernel::names_i2c_dev_node(target);
}

}  // namespace supervisor
