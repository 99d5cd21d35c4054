/*
 * Creates the shared block as a memory file and maps the same pages into other processes.
 * make_segment flattens the settings through config_of and returns a /proc path; another process
 * finds that path with bus_variable, maps it with attach_segment and unpacks the config with
 * settings_of. The size, magic and version written on the making side are what attach_segment
 * compares before it hands the block out. Rings, notes and run times get no setup here: they start
 * as the new file's zeros.
 */
#include "virtual_bus/segment.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace vbus {

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

namespace {

// Only whether trace and record are set crosses over, not their text, so settings_of cannot
// restore them. Chips past MAX_DEVICES are left out, and unused device slots stay zero.
Config config_of(const vpca::Settings &s)
{
    Config c{};
    c.bus_number = s.bus_number;
    c.scl_hz = s.scl_hz;
    c.paced = s.paced;
    c.tracing = !s.trace.empty();
    c.fail_setup = s.fail_setup;
    c.fail_open = s.fail_open;
    c.no_device = s.no_device;
    c.fail_reads = s.fail_reads;
    c.busy = s.busy;
    c.stop_signal = static_cast<std::uint32_t>(s.stop_signal);
    c.fail_every = s.fail_every;
    c.stop_after = s.stop_after;
    c.mark_first = s.mark_first;
    c.mark_every = s.mark_every;
    c.recording = !s.record.empty();
    const std::vector<model::ChipSpec> chips = s.bus_chips();
    c.device_count = static_cast<std::uint32_t>(std::min<std::size_t>(chips.size(), MAX_DEVICES));
    for (std::uint32_t i = 0; i < c.device_count; ++i)
        c.devices[i] = {.address = chips[i].address, .flags = chips[i].clash ? DEVICE_CLASH : 0u,
                        .oscillator_hz = chips[i].oscillator_hz, .extclk_hz = chips[i].extclk_hz};
    return c;
}

}  // namespace

vpca::Settings settings_of(const Config &c)
{
    vpca::Settings s;
    s.bus_number = c.bus_number;
    s.scl_hz = c.scl_hz;
    s.paced = c.paced;
    s.fail_setup = c.fail_setup;
    s.fail_open = c.fail_open;
    s.no_device = c.no_device;
    s.fail_reads = c.fail_reads;
    s.busy = c.busy;
    s.stop_signal = static_cast<int>(c.stop_signal);
    s.fail_every = c.fail_every;
    s.stop_after = c.stop_after;
    s.mark_first = c.mark_first;
    s.mark_every = c.mark_every;
    // The first device also fills the single-chip fields; with no devices its slot is zeros as
    // config_of left it.
    s.address = static_cast<std::uint8_t>(c.devices[0].address);
    s.oscillator_hz = c.devices[0].oscillator_hz;
    s.extclk_hz = c.devices[0].extclk_hz;
    // The segment is the supervisor's, and checked when made; a count
    // beyond its room is damage, held to the room.
    for (std::uint32_t i = 0; i < c.device_count && i < MAX_DEVICES; ++i)
        s.chips.push_back({.address = static_cast<std::uint8_t>(c.devices[i].address),
                           .oscillator_hz = c.devices[i].oscillator_hz, .extclk_hz = c.devices[i].extclk_hz,
                           .clash = (c.devices[i].flags & DEVICE_CLASH) != 0});
    return s;
}

// The caller receives both the mapping and the descriptor. The name resolves only while this
// process keeps that descriptor open: pid 1234 with descriptor 5 gives /proc/1234/fd/5.
Made make_segment(const vpca::Settings &settings, const std::string &chip)
{
    const int fd = memfd_create("pca9685-bus", MFD_CLOEXEC);
    if (fd == -1 || ftruncate(fd, sizeof(Segment)) != 0)
        throw std::runtime_error(std::string("the bus cannot be made: ") + std::strerror(errno));
    void *m = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error(std::string("the bus cannot be mapped: ") + std::strerror(errno));
    auto *s = static_cast<Segment *>(m);  // zeros, from ftruncate
    std::memcpy(s->magic, MAGIC, sizeof MAGIC);
    s->version = VERSION;
    s->size = sizeof(Segment);
    s->supervisor = static_cast<std::uint32_t>(getpid());
    s->started = monotonic_ns();
    s->config = config_of(settings);
    // The terminating zero must fit too, so 111 characters is the longest name the 112-byte field
    // takes.
    if (chip.size() >= sizeof s->chip)
        throw std::runtime_error("the chip's name is too long: " + chip);
    std::memcpy(s->chip, chip.c_str(), chip.size() + 1);
    return {s, fd, "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd)};
}

const char *bus_variable()
{
    const std::size_t n = std::strlen(BUS_VARIABLE);
    // The '=' test rejects a longer variable that merely starts with the same name. The result
    // points into the environment itself, so it lasts only as long as that entry does.
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, BUS_VARIABLE, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return nullptr;
}

Segment *attach_segment(const char *name, std::string &why)
{
    const int fd = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    void *m = MAP_FAILED;
    // The size is compared before mapping, because touching pages beyond the end of a shorter file
    // raises SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != sizeof(Segment))
        why = "not the bus of this version of the virtual chip";
    else if ((m = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        why = std::strerror(errno);
    // The mapping outlives its descriptor, and why already holds its text, so close cannot disturb
    // the errno it came from.
    close(fd);
    if (m == MAP_FAILED)
        return nullptr;
    auto *s = static_cast<Segment *>(m);
    if (std::memcmp(s->magic, MAGIC, sizeof MAGIC) != 0 || s->version != VERSION || s->size != sizeof(Segment)) {
        munmap(m, sizeof(Segment));
        why = "not the bus of this version of the virtual chip";
        return nullptr;
    }
    return s;
}

}  // namespace vbus
