// The virtual adapter: the kernel's face (kernel/) over the program's own
// memory and the virtual chip's bus, with what the VFS serves for every
// file before the driver sees a request.
#include "preload/descriptors.h"

#include <cerrno>

#include <linux/fs.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

#include "preload/controller.h"
#include "interpose/libc.h"
#include "interpose/user_memory.h"

namespace vpca {

namespace {

int fail(long rc)
{
    errno = static_cast<int>(-rc);
    return -1;
}

// The program's memory as the kernel copies it, and the chip's bus.
class Virtual {
public:
    bool copy_in(void *to, const void *from, std::size_t n) { return vpca::copy_in(to, from, n); }
    bool copy_out(void *to, const void *from, std::size_t n) { return vpca::copy_out(to, from, n); }
    int bus(const kernel::SmbusMsg *msgs, std::size_t count)
    {
        model::Message m[I2C_RDWR_IOCTL_MAX_MSGS];
        for (std::size_t i = 0; i < count; ++i)
            m[i] = {static_cast<std::uint8_t>(msgs[i].address), msgs[i].read, msgs[i].buf, msgs[i].len};
        return controller_transfer(m, count);
    }
    bool address_held(unsigned address) { return controller_address_held(address); }
};

}  // namespace

int adapter_ioctl(int fd, const OpenState &state, unsigned long request, void *arg)
{
    switch (request) {
    // The VFS serves these for every file before the driver sees them.
    case FIOCLEX:
    case FIONCLEX:
    case FIONBIO:
    case FIOASYNC: return libc::ioctl(fd, request, arg);
    case FIGETBSZ: {
        const int block = 4096;  // devtmpfs's
        return copy_out(arg, &block, sizeof block) ? 0 : fail(-EFAULT);
    }
    default: break;
    }
    Virtual reach;
    OpenState s = state;
    const long rc = kernel::ioctl(reach, s, request, arg);
    if (rc < 0)
        return fail(rc);
    if (s.address != state.address || s.ten_bit != state.ten_bit || s.pec != state.pec)
        keep(fd, s);
    return static_cast<int>(rc);
}

ssize_t adapter_read(int, const OpenState &s, void *buf, std::size_t count)
{
    Virtual reach;
    const ssize_t rc = kernel::read(reach, s, buf, count);
    return rc < 0 ? fail(rc) : rc;
}

ssize_t adapter_write(int, const OpenState &s, const void *buf, std::size_t count)
{
    Virtual reach;
    const ssize_t rc = kernel::write(reach, s, buf, count);
    return rc < 0 ? fail(rc) : rc;
}

}  // namespace vpca
