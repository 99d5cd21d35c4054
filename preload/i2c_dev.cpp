// What i2c-dev checks and copies is from drivers/i2c/i2c-dev.c; the SMBus
// protocols are built from plain I2C messages as the I2C core emulates them
// for an adapter without SMBus of its own (i2c-core-smbus.c), PEC included;
// the transfer is answered as i2c-bcm2835 answers it.
#include "preload/i2c_dev.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/fs.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include "preload/controller.h"
#include "preload/libc.h"
#include "preload/smbus.h"
#include "preload/user_memory.h"

namespace vpca {

namespace {

using model::Message;

constexpr std::size_t MAX_TRANSFER = 8192;  // i2c-dev's cut for read, write and each I2C_RDWR message
// i2c-bcm2835: plain I2C, and what the core emulates over it.
constexpr unsigned long ADAPTER_FUNCTIONS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

int fail(int error)
{
    errno = error;
    return -1;
}

using Msg = SmbusMsg;

// bcm2835_i2c_xfer: a read only as the last message; the address goes into
// the controller's 7-bit A register whatever I2C_M_TEN says (it has no
// 10-bit mode); any NACK is S_ERR, -EREMOTEIO. 0 or -errno.
int adapter_transfer(const Msg *msgs, std::size_t count)
{
    Message m[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::size_t i = 0; i < count; ++i) {
        if (msgs[i].read && i + 1 < count)
            return -EOPNOTSUPP;
        m[i] = {static_cast<std::uint8_t>(msgs[i].address & 0x7F), msgs[i].read, msgs[i].buf, msgs[i].len};
    }
    const int rc = controller_transfer(m, count);
    return rc == -ENXIO ? -EREMOTEIO : rc;
}

// i2c_smbus_xfer_emulated, on the adapter: 0 or -errno; `data` is the
// kernel's copy.
int smbus_emulated(const OpenState &s, std::uint8_t read_write, std::uint8_t command, std::uint32_t size,
                   i2c_smbus_data *data)
{
    SmbusTransfer t;
    if (const int rc = smbus_build(s.address, s.pec, read_write, command, size, data, t); rc < 0)
        return rc;
    if (const int rc = adapter_transfer(t.msg, t.count); rc < 0)
        return rc;
    return smbus_finish(t, size, data);
}

bool known_size(std::uint32_t size)
{
    switch (size) {
    case I2C_SMBUS_QUICK: case I2C_SMBUS_BYTE: case I2C_SMBUS_BYTE_DATA: case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: case I2C_SMBUS_BLOCK_DATA: case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA: case I2C_SMBUS_BLOCK_PROC_CALL: return true;
    default: return false;
    }
}

// i2cdev_ioctl_smbus and __i2c_smbus_xfer's checks: only the bytes each
// size has are copied in and out.
int smbus(const OpenState &s, const void *argument)
{
    i2c_smbus_ioctl_data arg;
    if (!copy_in(&arg, argument, sizeof arg))
        return fail(EFAULT);
    std::uint32_t size = arg.size;
    if (!known_size(size) || (arg.read_write != I2C_SMBUS_READ && arg.read_write != I2C_SMBUS_WRITE))
        return fail(EINVAL);
    const bool read = arg.read_write == I2C_SMBUS_READ;
    i2c_smbus_data temp{};
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read)) {
        const int rc = smbus_emulated(s, arg.read_write, arg.command, size, nullptr);
        return rc < 0 ? fail(-rc) : 0;
    }
    if (!arg.data)
        return fail(EINVAL);
    std::size_t datasize = sizeof temp.block;
    if (size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE)
        datasize = sizeof temp.byte;
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        datasize = sizeof temp.word;
    const bool copies_out = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL || read;
    if ((size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL || size == I2C_SMBUS_I2C_BLOCK_DATA ||
         !read) &&
        !copy_in(&temp, arg.data, datasize))
        return fail(EFAULT);
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    const bool block_count = size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                             (size == I2C_SMBUS_BLOCK_DATA && !read);
    if (block_count && (temp.block[0] == 0 || temp.block[0] > I2C_SMBUS_BLOCK_MAX))
        return fail(EINVAL);
    if (const int rc = smbus_emulated(s, arg.read_write, arg.command, size, &temp); rc < 0)
        return fail(-rc);
    if (copies_out && !copy_out(arg.data, &temp, datasize))
        return fail(EFAULT);
    return 0;
}

// i2cdev_ioctl's I2C_RDWR and i2cdev_ioctl_rdwr.
int rdwr(const void *argument)
{
    i2c_rdwr_ioctl_data arg;
    if (!copy_in(&arg, argument, sizeof arg))
        return fail(EFAULT);
    if (!arg.msgs || arg.nmsgs == 0 || arg.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return fail(EINVAL);
    i2c_msg user[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!copy_in(user, arg.msgs, arg.nmsgs * sizeof user[0]))
        return fail(EFAULT);
    std::vector<std::uint8_t> bytes[I2C_RDWR_IOCTL_MAX_MSGS];
    Msg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::uint32_t i = 0; i < arg.nmsgs; ++i) {
        const i2c_msg &u = user[i];
        if (u.len > MAX_TRANSFER)
            return fail(EINVAL);
        bytes[i].resize(u.len);
        if (!copy_in(bytes[i].data(), u.buf, u.len))
            return fail(EFAULT);
        std::size_t len = u.len;
        if (u.flags & I2C_M_RECV_LEN) {
            if (!(u.flags & I2C_M_RD) || u.len < 1 || bytes[i][0] < 1 || u.len < bytes[i][0] + I2C_SMBUS_BLOCK_MAX)
                return fail(EINVAL);
            len = bytes[i][0];  // and i2c-bcm2835 reads just that many
        }
        // A 7-bit address of the open file's flags, or the message's own:
        // the adapter takes either as 7 bits.
        msgs[i] = {u.addr, (u.flags & I2C_M_RD) != 0, bytes[i].data(), len};
    }
    const int rc = adapter_transfer(msgs, arg.nmsgs);
    if (rc < 0)
        return fail(-rc);
    for (std::uint32_t i = 0; i < arg.nmsgs; ++i)
        if (msgs[i].read && !copy_out(user[i].buf, msgs[i].buf, msgs[i].len))
            return fail(EFAULT);
    return static_cast<int>(arg.nmsgs);
}

}  // namespace

int adapter_ioctl(int fd, const OpenState &state, unsigned long request, void *arg)
{
    OpenState s = state;
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (value > 0x3FF || (!s.ten_bit && value > 0x7F))
            return fail(EINVAL);
        // i2cdev_check_addr: an address a driver's client holds is busy,
        // unless forced.
        if (request == I2C_SLAVE && !s.ten_bit && controller_address_held(static_cast<unsigned>(value)))
            return fail(EBUSY);
        s.address = static_cast<std::uint16_t>(value);
        keep(fd, s);
        return 0;
    case I2C_TENBIT:
        s.ten_bit = value != 0;
        keep(fd, s);
        return 0;
    case I2C_PEC:
        s.pec = value != 0;
        keep(fd, s);
        return 0;
    case I2C_FUNCS: {
        const unsigned long funcs = ADAPTER_FUNCTIONS;
        return copy_out(arg, &funcs, sizeof funcs) ? 0 : fail(EFAULT);
    }
    case I2C_RDWR: return rdwr(arg);
    case I2C_SMBUS: return smbus(s, arg);
    case I2C_RETRIES: return value > INT_MAX ? fail(EINVAL) : 0;
    case I2C_TIMEOUT: return value > INT_MAX / 10 ? fail(EINVAL) : 0;  // in units of 10 ms
    // The VFS serves these for every file before the driver sees them.
    case FIOCLEX:
    case FIONCLEX:
    case FIONBIO:
    case FIOASYNC: return libc::ioctl(fd, request, arg);
    case FIGETBSZ: {
        const int block = 4096;  // devtmpfs's
        return copy_out(arg, &block, sizeof block) ? 0 : fail(EFAULT);
    }
    default: return fail(ENOTTY);
    }
}

ssize_t adapter_read(const OpenState &s, void *buf, std::size_t count)
{
    if (!s.readable)
        return fail(EBADF);
    std::uint8_t bytes[MAX_TRANSFER];
    Msg m{s.address, true, bytes, count > MAX_TRANSFER ? MAX_TRANSFER : count};
    if (const int rc = adapter_transfer(&m, 1); rc < 0)
        return fail(-rc);
    return copy_out(buf, bytes, m.len) ? static_cast<ssize_t>(m.len) : fail(EFAULT);
}

ssize_t adapter_write(const OpenState &s, const void *buf, std::size_t count)
{
    if (!s.writable)
        return fail(EBADF);
    std::uint8_t bytes[MAX_TRANSFER];
    Msg m{s.address, false, bytes, count > MAX_TRANSFER ? MAX_TRANSFER : count};
    if (!copy_in(bytes, buf, m.len))
        return fail(EFAULT);
    if (const int rc = adapter_transfer(&m, 1); rc < 0)
        return fail(-rc);
    return static_cast<ssize_t>(m.len);
}

}  // namespace vpca
