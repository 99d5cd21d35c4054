// Defines open and ioctl themselves, so that the bus library's calls land
// here instead of in the C library: no fortified inline wrappers, and no
// <sys/ioctl.h>, so that ioctl can take its one argument without the cost
// of a variadic prologue (the same registers carry it either way).
#undef _FORTIFY_SOURCE
#include "kernel_stub.h"

#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kernel_stub {

Counts counts;

}  // namespace kernel_stub

extern "C" int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // Any i2c-dev bus is there; it is /dev/null underneath.
    if (std::strncmp(path, "/dev/i2c-", 9) == 0)
        path = "/dev/null";
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int ioctl(int, unsigned long request, void *arg) noexcept
{
    // The program cannot see that nothing happened.
    asm volatile("" ::: "memory");
    if (request != I2C_SMBUS)
        return 0;
    auto *args = static_cast<i2c_smbus_ioctl_data *>(arg);
    if (args->read_write == I2C_SMBUS_WRITE) {
        ++kernel_stub::counts.writes;
    } else {
        ++kernel_stub::counts.reads;
        if (args->data)
            std::memset(args->data, 0, sizeof *args->data);
    }
    return 0;
}
