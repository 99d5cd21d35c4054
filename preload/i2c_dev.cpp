// The virtual PCA9685 behind Linux's i2c-dev interface: opening /dev/i2c-N
// (N from VPCA9685_BUS) gives a descriptor of the virtual adapter, and
// ioctl, read and write on it work as the kernel's i2c-dev does (its
// Documentation/i2c/dev-interface.rst), errors included. Every other file
// and descriptor passes through untouched.
//
// The descriptor is a memfd named "vpca9685-i2c-N" whose bytes hold what the
// kernel keeps per open file (the slave address, the 10-bit and PEC flags):
// dup, fork and exec share it as they share an open file.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <map>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <unistd.h>

#include "preload/controller.h"

namespace vpca {

using model::Message;

namespace {

const char NAME_PREFIX[] = "vpca9685-i2c-";
constexpr std::size_t MAX_TRANSFER = 8192;  // as i2c-dev cuts read and write

// What an open of the adapter keeps, in the memfd.
struct OpenState {
    std::uint16_t address = 0;
    std::uint8_t ten_bit = 0;
    std::uint8_t pec = 0;
};

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The descriptors of the virtual adapter in this process, each with its
// memfd's state mapped (shared, so a dup or another process sees a change
// at once): a transfer then needs no system call of its own to find its
// address. Never destroyed: a close or write at exit (the trace's, after
// main) still looks here.
struct Table {
    std::mutex lock;
    std::map<int, OpenState *> fds;  // nullptr: not mapped, read with pread
};

Table &table()
{
    static Table *t = new Table;
    return *t;
}

bool known(int fd)
{
    std::lock_guard<std::mutex> guard(table().lock);
    return table().fds.count(fd) != 0;
}

void forget(int fd)
{
    std::lock_guard<std::mutex> guard(table().lock);
    const auto at = table().fds.find(fd);
    if (at == table().fds.end())
        return;
    if (at->second)
        munmap(at->second, sizeof(OpenState));
    table().fds.erase(at);
}

void remember(int fd)
{
    void *map = mmap(nullptr, sizeof(OpenState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::lock_guard<std::mutex> guard(table().lock);
    OpenState *&slot = table().fds[fd];
    if (slot)
        munmap(slot, sizeof(OpenState));
    slot = map == MAP_FAILED ? nullptr : static_cast<OpenState *>(map);
}

OpenState *mapped(int fd)
{
    std::lock_guard<std::mutex> guard(table().lock);
    const auto at = table().fds.find(fd);
    return at == table().fds.end() ? nullptr : at->second;
}

// A descriptor this process did not open itself (inherited over exec, or
// made by a dup this library did not see): its name says.
bool named_adapter(int fd)
{
    char link[64], target[128];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strncmp(target, "/memfd:", 7) == 0 && std::strncmp(target + 7, NAME_PREFIX, sizeof NAME_PREFIX - 1) == 0;
}

bool is_adapter(int fd, bool look)
{
    if (fd < 0)
        return false;
    if (known(fd))
        return true;
    if (look && named_adapter(fd)) {
        remember(fd);
        return true;
    }
    return false;
}

OpenState state_of(int fd)
{
    if (const OpenState *m = mapped(fd))
        return *m;
    OpenState s;
    if (pread(fd, &s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
        s = OpenState{};
    return s;
}

void keep_state(int fd, const OpenState &s)
{
    if (OpenState *m = mapped(fd))
        *m = s;
    else
        (void)!pwrite(fd, &s, sizeof s, 0);
}

bool is_our_device(const char *path)
{
    if (!path || !controller_ready())
        return false;
    return std::string(path) == "/dev/i2c-" + std::to_string(controller_bus_number());
}

int open_adapter(int flags)
{
    // The bus set to be missing: as on a board without its I2C enabled.
    if (!controller_opened()) {
        errno = ENOENT;
        return -1;
    }
    const std::string name = NAME_PREFIX + std::to_string(controller_bus_number());
    const int fd = memfd_create(name.c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd == -1)
        return -1;
    keep_state(fd, OpenState{});
    remember(fd);
    return fd;
}

int fail(int error)
{
    errno = error;
    return -1;
}

// One transfer on the chip's bus; -1 with errno as the adapter reports it.
int transfer(Message *m, std::size_t count)
{
    const int rc = controller_transfer(m, count);
    return rc < 0 ? fail(-rc) : 0;
}

// What a program passes may sit at any address, as for the kernel's
// copy_from_user: copied in and out, never read in place.
int smbus(const OpenState &s, void *argument)
{
    if (!argument)
        return fail(EFAULT);
    i2c_smbus_ioctl_data copy;
    std::memcpy(&copy, argument, sizeof copy);
    const i2c_smbus_ioctl_data *arg = &copy;
    i2c_smbus_data data{};
    void *const user_data = arg->data;
    if (user_data)
        std::memcpy(&data, user_data, sizeof data);
    switch (arg->size) {
    case I2C_SMBUS_QUICK: case I2C_SMBUS_BYTE: case I2C_SMBUS_BYTE_DATA: case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: case I2C_SMBUS_BLOCK_DATA: case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA: case I2C_SMBUS_BLOCK_PROC_CALL:
        break;
    default: return fail(EINVAL);
    }
    if (arg->read_write != I2C_SMBUS_READ && arg->read_write != I2C_SMBUS_WRITE)
        return fail(EINVAL);
    const bool read = arg->read_write == I2C_SMBUS_READ;
    const bool no_data = arg->size == I2C_SMBUS_QUICK || (arg->size == I2C_SMBUS_BYTE && !read);
    if (!no_data && !arg->data)
        return fail(EINVAL);
    // Not among the adapter's functions (I2C_FUNCS): SMBus block transfers,
    // process calls, 10-bit addresses.
    if (arg->size == I2C_SMBUS_PROC_CALL || arg->size == I2C_SMBUS_BLOCK_DATA ||
        arg->size == I2C_SMBUS_BLOCK_PROC_CALL || s.ten_bit)
        return fail(EOPNOTSUPP);

    // Every size is the command byte (but for quick and a byte read), what
    // is written after it, and what is then read after a repeated START.
    const auto address = static_cast<std::uint8_t>(s.address);
    std::uint8_t out[1 + I2C_SMBUS_BLOCK_MAX] = {arg->command}, in[I2C_SMBUS_BLOCK_MAX] = {};
    std::size_t written = 0, n = 0;  // after the command; to read or to write
    switch (arg->size) {
    case I2C_SMBUS_QUICK: {
        Message m{address, read, nullptr, 0};
        return transfer(&m, 1);
    }
    case I2C_SMBUS_BYTE:
        if (read) {
            Message m{address, true, in, 1};
            if (transfer(&m, 1) != 0)
                return -1;
            data.byte = in[0];
            std::memcpy(user_data, &data, sizeof data);
            return 0;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        n = 1;
        out[1] = data.byte;
        break;
    case I2C_SMBUS_WORD_DATA:
        n = 2;
        out[1] = static_cast<std::uint8_t>(data.word & 0xFF);
        out[2] = static_cast<std::uint8_t>(data.word >> 8);
        break;
    default:  // I2C block: block[0] bytes from the register `command`
        n = arg->size == I2C_SMBUS_I2C_BLOCK_BROKEN && read ? I2C_SMBUS_BLOCK_MAX : data.block[0];
        if (n > I2C_SMBUS_BLOCK_MAX)
            return fail(EINVAL);
        std::memcpy(out + 1, data.block + 1, n);
        break;
    }
    if (!read)
        written = n;
    Message m[2] = {{address, false, out, 1 + written}, {address, true, in, n}};
    if (transfer(m, read ? 2 : 1) != 0)
        return -1;
    if (!read)
        return 0;
    if (arg->size == I2C_SMBUS_BYTE_DATA) {
        data.byte = in[0];
    } else if (arg->size == I2C_SMBUS_WORD_DATA) {
        data.word = static_cast<std::uint16_t>(in[0] | in[1] << 8);
    } else {
        data.block[0] = static_cast<std::uint8_t>(n);
        std::memcpy(data.block + 1, in, n);
    }
    std::memcpy(user_data, &data, sizeof data);
    return 0;
}

int rdwr(void *argument)
{
    if (!argument)
        return fail(EFAULT);
    i2c_rdwr_ioctl_data copy;
    std::memcpy(&copy, argument, sizeof copy);
    const i2c_rdwr_ioctl_data *arg = &copy;
    if (arg->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return fail(EINVAL);
    if (arg->nmsgs == 0)
        return 0;
    if (!arg->msgs)
        return fail(EFAULT);
    Message m[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::uint32_t i = 0; i < arg->nmsgs; ++i) {
        i2c_msg msg;
        std::memcpy(&msg, reinterpret_cast<const char *>(arg->msgs) + i * sizeof msg, sizeof msg);
        if (msg.len > MAX_TRANSFER)
            return fail(EINVAL);
        if (msg.len && !msg.buf)
            return fail(EFAULT);
        if (msg.flags & I2C_M_RECV_LEN) {
            if (!(msg.flags & I2C_M_RD) || msg.len < 1 || msg.buf[0] < 1 || msg.len < msg.buf[0] + I2C_SMBUS_BLOCK_MAX)
                return fail(EINVAL);
            return fail(EOPNOTSUPP);  // the chip sends no length byte
        }
        if ((msg.flags & I2C_M_TEN) || msg.addr > 0x7F)
            return fail(EOPNOTSUPP);
        m[i] = {static_cast<std::uint8_t>(msg.addr), (msg.flags & I2C_M_RD) != 0, msg.buf, msg.len};
    }
    return transfer(m, arg->nmsgs) == 0 ? static_cast<int>(arg->nmsgs) : -1;
}

int adapter_ioctl(int fd, unsigned long request, void *arg)
{
    OpenState s = state_of(fd);
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        // No kernel driver holds an address of the virtual adapter.
        if (value > 0x3FF || (!s.ten_bit && value > 0x7F))
            return fail(EINVAL);
        s.address = static_cast<std::uint16_t>(value);
        keep_state(fd, s);
        return 0;
    case I2C_TENBIT:
        s.ten_bit = value != 0;
        keep_state(fd, s);
        return 0;
    case I2C_PEC:
        s.pec = value != 0;
        keep_state(fd, s);
        return 0;
    case I2C_FUNCS: {
        if (!arg)
            return fail(EFAULT);
        const unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                    I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
        std::memcpy(arg, &funcs, sizeof funcs);
        return 0;
    }
    case I2C_RDWR: return rdwr(arg);
    case I2C_SMBUS: return smbus(s, arg);
    case I2C_RETRIES:
    case I2C_TIMEOUT: return 0;
    default: return fail(ENOTTY);
    }
}

}  // namespace

namespace {

// Descriptors this process inherited over exec.
__attribute__((constructor)) void adopt_inherited()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d) && named_adapter(fd))
            remember(fd);
    }
    closedir(d);
}

mode_t mode_of(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace
}  // namespace vpca

using namespace vpca;

// The mode goes on only where the flags say it was given.
#define VPCA_OPEN(name, ...)                                                                                  \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, flags);                                                                                  \
        const mode_t mode = mode_of(flags, ap);                                                               \
        va_end(ap);                                                                                           \
        if (is_our_device(path))                                                                              \
            return open_adapter(flags);                                                                       \
        static const auto real = next<decltype(&name)>(#name);                                                \
        return real(__VA_ARGS__, flags, mode);                                                                \
    }

VPCA_EXPORT int open(const char *path, int flags, ...) VPCA_OPEN(open, path)
VPCA_EXPORT int open64(const char *path, int flags, ...) VPCA_OPEN(open64, path)
VPCA_EXPORT int openat(int dirfd, const char *path, int flags, ...) VPCA_OPEN(openat, dirfd, path)
VPCA_EXPORT int openat64(int dirfd, const char *path, int flags, ...) VPCA_OPEN(openat64, dirfd, path)

// The fortified forms a program built with _FORTIFY_SOURCE calls.
#define VPCA_OPEN_2(name, ...)                                                                                \
    {                                                                                                         \
        if (is_our_device(path))                                                                              \
            return open_adapter(flags);                                                                       \
        static const auto real = next<decltype(&name)>(#name);                                                \
        return real(__VA_ARGS__, flags);                                                                      \
    }

VPCA_EXPORT int __open_2(const char *path, int flags) VPCA_OPEN_2(__open_2, path)
VPCA_EXPORT int __open64_2(const char *path, int flags) VPCA_OPEN_2(__open64_2, path)
VPCA_EXPORT int __openat_2(int dirfd, const char *path, int flags) VPCA_OPEN_2(__openat_2, dirfd, path)
VPCA_EXPORT int __openat64_2(int dirfd, const char *path, int flags) VPCA_OPEN_2(__openat64_2, dirfd, path)

VPCA_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Only i2c-dev's requests look the descriptor up by name.
    if (is_adapter(fd, (request >> 8) == 0x07))
        return adapter_ioctl(fd, request, arg);
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

VPCA_EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    if (is_adapter(fd, false)) {
        const OpenState s = state_of(fd);
        Message m{static_cast<std::uint8_t>(s.address), true, static_cast<std::uint8_t *>(buf),
                  count > MAX_TRANSFER ? MAX_TRANSFER : count};
        return transfer(&m, 1) == 0 ? static_cast<ssize_t>(m.length) : -1;
    }
    static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buf, count);
}

VPCA_EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    if (is_adapter(fd, false)) {
        const OpenState s = state_of(fd);
        std::uint8_t copy[MAX_TRANSFER];
        const std::size_t n = count > MAX_TRANSFER ? MAX_TRANSFER : count;
        std::memcpy(copy, buf, n);
        Message m{static_cast<std::uint8_t>(s.address), false, copy, n};
        return transfer(&m, 1) == 0 ? static_cast<ssize_t>(n) : -1;
    }
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, count);
}

VPCA_EXPORT int close(int fd)
{
    forget(fd);
    static const auto real = next<int (*)(int)>("close");
    return real(fd);
}

VPCA_EXPORT int dup(int fd)
{
    static const auto real = next<int (*)(int)>("dup");
    const int copy = real(fd);
    if (copy != -1 && is_adapter(fd, false))
        remember(copy);
    return copy;
}

VPCA_EXPORT int dup2(int fd, int target)
{
    static const auto real = next<int (*)(int, int)>("dup2");
    const bool adapter = is_adapter(fd, false);
    const int copy = real(fd, target);
    if (copy != -1 && copy != fd) {
        forget(copy);
        if (adapter)
            remember(copy);
    }
    return copy;
}

VPCA_EXPORT int dup3(int fd, int target, int flags)
{
    static const auto real = next<int (*)(int, int, int)>("dup3");
    const bool adapter = is_adapter(fd, false);
    const int copy = real(fd, target, flags);
    if (copy != -1) {
        forget(copy);
        if (adapter)
            remember(copy);
    }
    return copy;
}

namespace {

int duplicate_if_adapter(int fd, int cmd, int copy)
{
    if (copy != -1 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && is_adapter(fd, false))
        remember(copy);
    return copy;
}

}  // namespace

#define VPCA_FCNTL(name)                                                                                      \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, cmd);                                                                                    \
        void *arg = va_arg(ap, void *);                                                                       \
        va_end(ap);                                                                                           \
        static const auto real = next<decltype(&name)>(#name);                                                \
        return duplicate_if_adapter(fd, cmd, real(fd, cmd, arg));                                             \
    }

VPCA_EXPORT int fcntl(int fd, int cmd, ...) VPCA_FCNTL(fcntl)
VPCA_EXPORT int fcntl64(int fd, int cmd, ...) VPCA_FCNTL(fcntl64)
