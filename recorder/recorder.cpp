// The recorder: loaded with LD_PRELOAD where the virtual chip would be, it
// passes every call on /dev/i2c-N through untouched, to the kernel (or to
// whatever stands in for it behind), and writes each transfer that reached
// the bus to a trace in the virtual chip's own format (VPCA9685_RECORD):
// times from the monotonic clock since the command's first process began,
// results as the kernel returned them. The plot, the waveforms and the
// replay then read a real bus as they read the virtual one.
//
// What the recorder cannot know is written as the trace's words allow: a
// NACK (ENXIO, EREMOTEIO) as one at the first byte, the chip taking none of
// it; a timeout or a lost arbitration as a transfer lost on the wire. A
// reply the kernel refused (a bad PEC, a block count over 32) is left out:
// what it read is not known.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "model/number.h"
#include "model/trace.h"
#include "settings/settings.h"
#include "kernel/i2c_dev.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace trace = model::trace;

using kernel::I2C_DEV_MAJOR;
using kernel::MAX_TRANSFER;

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void *, std::size_t);
using WriteFn = ssize_t (*)(int, const void *, std::size_t);

// Looked up once, at load (a library loaded behind this one may open
// files in its own constructor, before this one's runs): a signal handler
// never makes a first dlsym.
struct Next {
    OpenFn open = next<OpenFn>("open"), open64 = next<OpenFn>("open64");
    OpenatFn openat = next<OpenatFn>("openat"), openat64 = next<OpenatFn>("openat64");
    Open2Fn open_2 = next<Open2Fn>("__open_2"), open64_2 = next<Open2Fn>("__open64_2");
    CloseFn close = next<CloseFn>("close");
    IoctlFn ioctl = next<IoctlFn>("ioctl");
    ReadFn read = next<ReadFn>("read");
    WriteFn write = next<WriteFn>("write");
};
Next &real()
{
    static Next *const calls = new Next;
    return *calls;
}


// What i2c-dev keeps for an open file of the bus that the trace needs.
struct Bus {
    std::atomic<bool> open{false};
    std::uint16_t address = 0;
    bool ten_bit = false, pec = false;
    bool receives_length = false;  // the adapter reads a block's length (I2C_FUNC_SMBUS_READ_BLOCK_DATA)
};
std::array<Bus, 1024> buses;  // by descriptor; a higher one is passed through unrecorded

int trace_fd = -1;
std::unique_ptr<trace::Writer> writer;
std::mutex writing;
std::int64_t origin = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool recording = false;

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The program's memory as the kernel reads it: false where it cannot be
// read, and nothing is recorded then (the kernel answers EFAULT).
std::atomic<pid_t> own_pid{0};  // kept, and made anew in a forked child

bool peek(void *to, const void *from, std::size_t n)
{
    if (n == 0)
        return true;
    iovec local{to, n}, remote{const_cast<void *>(from), n};
    return process_vm_readv(own_pid.load(std::memory_order_relaxed), &local, 1, &remote, 1, 0) ==
           static_cast<ssize_t>(n);
}

// The bus clock the trace is made at: asked for, else the adapter's own
// from the device tree (a Raspberry Pi's), else the standard 100 kHz.
unsigned bus_clock(const vpca::Settings &s)
{
    if (std::getenv(vpca::setting_of(&vpca::Settings::scl_hz).name))
        return s.scl_hz;
    const std::string path = "/sys/bus/i2c/devices/i2c-" + std::to_string(s.bus_number) + "/of_node/clock-frequency";
    unsigned char be[4];
    const int fd = real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && real().read(fd, be, 4) == 4;
    if (fd >= 0)
        real().close(fd);
    const unsigned hz = got ? (unsigned{be[0]} << 24 | unsigned{be[1]} << 16 | unsigned{be[2]} << 8 | be[3]) : 0;
    return hz >= 1000 && hz <= 5000000 ? hz : s.scl_hz;
}

// The first process of the command begins the trace; the processes it
// starts write on at its end, on its clock.
void begin(const vpca::Settings &s)
{
    const char *inherited = std::getenv("VPCA9685_RECORD_ORIGIN");
    std::uint64_t from = 0;
    const bool first = !inherited || !model::parse_whole(inherited, from);
    origin = first ? monotonic_ns() : static_cast<std::int64_t>(from);
    if (first)
        setenv("VPCA9685_RECORD_ORIGIN", std::to_string(origin).c_str(), 1);
    trace_fd = real().open(s.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (first ? O_TRUNC : 0), 0666);
    if (trace_fd == -1) {
        std::fprintf(stderr, "pca9685 recorder: cannot write the trace to %s: %s\n", s.record.c_str(),
                     std::strerror(errno));
        return;
    }
    writer = std::make_unique<trace::Writer>(trace_fd);
    writer->share();  // each line as it comes: a kill loses none
    struct stat st{};
    if (first || (fstat(trace_fd, &st) == 0 && st.st_size == 0))
        writer->put(trace::header_line({.address = s.address,
                                        .scl_hz = bus_clock(s),
                                        .oscillator_hz = s.oscillator_hz,
                                        .extclk_hz = s.extclk_hz}));
}

__attribute__((constructor)) void load()
{
    real();
    own_pid = getpid();
    pthread_atfork(nullptr, nullptr, [] { own_pid = getpid(); });
    try {
        const vpca::Settings s = vpca::read_settings();
        // A trace there would go onto the wire, its header a write to the
        // general call.
        if (!s.record.empty() && kernel::names_i2c_dev_node(s.record.c_str()))
            throw std::runtime_error(std::string(vpca::setting_of(&vpca::Settings::record).name) + "=" + s.record +
                                     ": names an I2C bus: the trace would go onto the wire");
        if (!s.record.empty())
            begin(s);
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "pca9685 recorder: %s\n", e.what());
        _exit(2);
    }
}

Bus *bus_of(int fd)
{
    return fd >= 0 && static_cast<std::size_t>(fd) < buses.size() && buses[static_cast<std::size_t>(fd)].open &&
                   writer && !recording
               ? &buses[static_cast<std::size_t>(fd)]
               : nullptr;
}

// A descriptor the kernel's open gave: the bus when it is i2c-dev's node.
int opened(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= buses.size())
        return fd;
    const int saved = errno;
    struct stat st{};
    Bus &b = buses[static_cast<std::size_t>(fd)];
    b.open = false;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == I2C_DEV_MAJOR) {
        b.address = 0;
        b.ten_bit = b.pec = false;
        unsigned long funcs = 0;
        b.receives_length = real().ioctl(fd, I2C_FUNCS, &funcs) == 0 && (funcs & I2C_FUNC_SMBUS_READ_BLOCK_DATA);
        b.open = true;
    }
    errno = saved;
    return fd;
}

// A result the bus gave, or none: an error i2c-dev gave before any byte
// went (EINVAL, EFAULT, ENOTTY...) is no transfer.
bool on_the_bus(long rc, int error, trace::Result &result)
{
    if (rc >= 0) {
        result = trace::Result::Ok;
        return true;
    }
    switch (error) {
    case ENXIO: result = trace::Result::AddressNack; return true;
    case EREMOTEIO: result = trace::Result::DataNack; return true;
    // EBADMSG (a PEC that does not match) and EPROTO (a block count over
    // 32): the bytes went, but the kernel kept back what they read, so
    // the transfer cannot be written down; it is left out.
    case ETIMEDOUT:
    case EAGAIN:
    case EIO: result = trace::Result::Lost; return true;
    default: return false;
    }
}

// A call on the bus, serialized with every other process of the command
// on the trace's lock so that lines go out in time order; `call` makes it,
// `messages` then gives the transfer as it went, or none.
template <typename Call, typename Messages>
long through(Call call, Messages messages)
{
    const std::lock_guard<std::mutex> guard(writing);
    recording = true;
    flock(trace_fd, LOCK_EX);
    const long rc = call();
    const int error = errno;
    trace::Result result;
    std::vector<model::Message> m;
    if (on_the_bus(rc, error, result) && messages(rc, m) && !m.empty()) {
        std::size_t wire = 0;
        for (const model::Message &x : m)
            wire += 1 + x.length;
        if (result == trace::Result::AddressNack || result == trace::Result::DataNack)
            wire = 1;
        if (!writer->put_transfer(monotonic_ns() - origin, result, wire, m.data(), m.size()))
            std::fprintf(stderr, "pca9685 recorder: the trace cannot be written: %s\n",
                         std::strerror(writer->errno_value()));
    }
    flock(trace_fd, LOCK_UN);
    recording = false;
    errno = error;
    return rc;
}

model::Message message(const Bus &b, bool read, std::uint8_t *data, std::size_t length)
{
    return {static_cast<std::uint8_t>(b.address & 0x7F), read, data, length};
}

long smbus(int fd, Bus &b, void *arg)
{
    i2c_smbus_ioctl_data args{};
    i2c_smbus_data data{};
    // Taken before the call: a process call's data is both what goes and
    // what comes back.
    if (!peek(&args, arg, sizeof args) || (args.data && !peek(&data, args.data, sizeof data)))
        return real().ioctl(fd, I2C_SMBUS, arg);
    // i2c-dev's own step before the core: the old I2C block size is the
    // I2C block, and its read 32 bytes long.
    if (args.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        args.size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (args.read_write == I2C_SMBUS_READ)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    kernel::SmbusTransfer t;
    return through([&] { return real().ioctl(fd, I2C_SMBUS, arg); },
                   [&](long rc, std::vector<model::Message> &m) {
                       if (kernel::smbus_build(b.address, b.pec, args.read_write, args.command, args.size,
                                             args.data ? &data : nullptr, t) != 0)
                           return false;
                       i2c_smbus_data back{};
                       if (rc == 0 && t.returns_data && !peek(&back, args.data, sizeof back))
                           return false;
                       if (rc == 0)
                           kernel::smbus_reads_from(t, args.size, &back, b.receives_length);
                       for (std::size_t i = 0; i < t.count; ++i)
                           m.push_back(message(b, t.msg[i].read, t.msg[i].buf, t.msg[i].len));
                       return true;
                   });
}

long rdwr(int fd, void *arg)
{
    i2c_rdwr_ioctl_data args{};
    i2c_msg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!peek(&args, arg, sizeof args) || args.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS ||
        !peek(msgs, args.msgs, args.nmsgs * sizeof msgs[0]))
        return real().ioctl(fd, I2C_RDWR, arg);
    std::vector<std::vector<std::uint8_t>> bytes(args.nmsgs);
    for (std::uint32_t i = 0; i < args.nmsgs; ++i) {
        bytes[i].resize(std::min<std::size_t>(msgs[i].len, MAX_TRANSFER));
        if (!(msgs[i].flags & I2C_M_RD) && !peek(bytes[i].data(), msgs[i].buf, bytes[i].size()))
            return real().ioctl(fd, I2C_RDWR, arg);
    }
    return through([&] { return real().ioctl(fd, I2C_RDWR, arg); },
                   [&](long rc, std::vector<model::Message> &m) {
                       for (std::uint32_t i = 0; i < args.nmsgs; ++i) {
                           const bool read = msgs[i].flags & I2C_M_RD;
                           if (msgs[i].flags & I2C_M_TEN)
                               return false;  // a 10-bit address the trace cannot hold
                           if (read && rc >= 0) {
                               i2c_msg after{};
                               peek(&after, args.msgs + i, sizeof after);  // I2C_M_RECV_LEN sets its length
                               bytes[i].resize(std::min<std::size_t>(after.len, MAX_TRANSFER));
                               if (!peek(bytes[i].data(), msgs[i].buf, bytes[i].size()))
                                   return false;
                           }
                           m.push_back({static_cast<std::uint8_t>(msgs[i].addr & 0x7F), read, bytes[i].data(),
                                        bytes[i].size()});
                       }
                       return true;
                   });
}

}  // namespace

RECORDER_EXPORT int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return opened(real().open(path, flags, mode));
}

RECORDER_EXPORT int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return opened(real().open64(path, flags, mode));
}

RECORDER_EXPORT int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return opened(real().openat(dir, path, flags, mode));
}

RECORDER_EXPORT int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return opened(real().openat64(dir, path, flags, mode));
}

RECORDER_EXPORT int __open_2(const char *path, int flags) { return opened(real().open_2(path, flags)); }
RECORDER_EXPORT int __open64_2(const char *path, int flags) { return opened(real().open64_2(path, flags)); }

RECORDER_EXPORT int close(int fd)
{
    if (fd >= 0 && static_cast<std::size_t>(fd) < buses.size())
        buses[static_cast<std::size_t>(fd)].open = false;
    return real().close(fd);
}

RECORDER_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Bus *b = bus_of(fd);
    if (!b)
        return real().ioctl(fd, request, arg);
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        const int rc = real().ioctl(fd, request, arg);
        if (rc == 0)
            b->address = static_cast<std::uint16_t>(value);
        return rc;
    }
    case I2C_TENBIT:
    case I2C_PEC: {
        const int rc = real().ioctl(fd, request, arg);
        if (rc == 0)
            (request == I2C_TENBIT ? b->ten_bit : b->pec) = value != 0;
        return rc;
    }
    case I2C_SMBUS: return b->ten_bit ? real().ioctl(fd, request, arg) : static_cast<int>(smbus(fd, *b, arg));
    case I2C_RDWR: return static_cast<int>(rdwr(fd, arg));
    default: return real().ioctl(fd, request, arg);
    }
}

RECORDER_EXPORT ssize_t read(int fd, void *buf, std::size_t count)
{
    Bus *b = bus_of(fd);
    if (!b || b->ten_bit)
        return real().read(fd, buf, count);
    std::vector<std::uint8_t> bytes;
    return through([&] { return real().read(fd, buf, count); },
                   [&](long rc, std::vector<model::Message> &m) {
                       bytes.resize(rc > 0 ? static_cast<std::size_t>(rc) : std::min(count, MAX_TRANSFER));
                       if (rc > 0 && !peek(bytes.data(), buf, bytes.size()))
                           return false;
                       m.push_back(message(*b, true, bytes.data(), bytes.size()));
                       return true;
                   });
}

RECORDER_EXPORT ssize_t write(int fd, const void *buf, std::size_t count)
{
    Bus *b = bus_of(fd);
    if (!b || b->ten_bit)
        return real().write(fd, buf, count);
    std::vector<std::uint8_t> bytes(std::min(count, MAX_TRANSFER));
    if (!peek(bytes.data(), buf, bytes.size()))
        return real().write(fd, buf, count);
    return through([&] { return real().write(fd, buf, count); },
                   [&](long, std::vector<model::Message> &m) {
                       m.push_back(message(*b, false, bytes.data(), bytes.size()));
                       return true;
                   });
}
