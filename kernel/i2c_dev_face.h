// The kernel's face, from drivers/i2c/i2c-dev.c (what i2c-dev checks and
// copies), i2c-core-smbus.c (the SMBus protocols as plain I2C messages for
// an adapter without SMBus of its own, PEC included) and i2c-bcm2835 (how
// the Pi's adapter answers): the templates kernel/i2c_dev.h declares.
// Included from there alone.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include <linux/i2c-dev.h>

namespace kernel {

template <Reach R>
int pi_adapter_transfer(R &reach, SmbusMsg *msgs, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (msgs[i].read && i + 1 < count)
            return -EOPNOTSUPP;
        msgs[i].address &= 0x7F;
    }
    const int rc = reach.bus(msgs, count);
    return rc == -ENXIO ? -EREMOTEIO : rc;
}

namespace detail {

// i2c_smbus_xfer_emulated, on the adapter: 0 or -errno; `data` is the
// kernel's copy.
template <Reach R>
int smbus_emulated(R &reach, const OpenFile &s, std::uint8_t read_write, std::uint8_t command,
                   std::uint32_t size, i2c_smbus_data *data)
{
    SmbusTransfer t;
    if (const int rc = smbus_build(s.address, s.pec, read_write, command, size, data, t); rc < 0)
        return rc;
    if (const int rc = pi_adapter_transfer(reach, t.msg, t.count); rc < 0)
        return rc;
    return smbus_finish(t, size, data);
}

inline bool known_size(std::uint32_t size)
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
template <Reach R>
long smbus(R &reach, const OpenFile &s, const void *argument)
{
    i2c_smbus_ioctl_data arg;
    if (!reach.copy_in(&arg, argument, sizeof arg))
        return -EFAULT;
    std::uint32_t size = arg.size;
    if (!known_size(size) || (arg.read_write != I2C_SMBUS_READ && arg.read_write != I2C_SMBUS_WRITE))
        return -EINVAL;
    const bool read = arg.read_write == I2C_SMBUS_READ;
    i2c_smbus_data temp{};
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read)) {
        return smbus_emulated(reach, s, arg.read_write, arg.command, size, nullptr);
    }
    if (!arg.data)
        return -EINVAL;
    const SmbusCopies copies = smbus_copies(size, read);
    if (copies.in && !reach.copy_in(&temp, arg.data, copies.bytes))
        return -EFAULT;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    const bool block_count = size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                             (size == I2C_SMBUS_BLOCK_DATA && !read);
    if (block_count && (temp.block[0] == 0 || temp.block[0] > I2C_SMBUS_BLOCK_MAX))
        return -EINVAL;
    if (const int rc = smbus_emulated(reach, s, arg.read_write, arg.command, size, &temp); rc < 0)
        return rc;
    if (copies.out && !reach.copy_out(arg.data, &temp, copies.bytes))
        return -EFAULT;
    return 0;
}

// i2cdev_ioctl's I2C_RDWR and i2cdev_ioctl_rdwr.
template <Reach R>
long rdwr(R &reach, const void *argument)
{
    i2c_rdwr_ioctl_data arg;
    if (!reach.copy_in(&arg, argument, sizeof arg))
        return -EFAULT;
    if (!arg.msgs || arg.nmsgs == 0 || arg.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return -EINVAL;
    i2c_msg user[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!reach.copy_in(user, arg.msgs, arg.nmsgs * sizeof user[0]))
        return -EFAULT;
    std::vector<std::uint8_t> bytes[I2C_RDWR_IOCTL_MAX_MSGS];
    SmbusMsg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::uint32_t i = 0; i < arg.nmsgs; ++i) {
        const i2c_msg &u = user[i];
        if (u.len > MAX_TRANSFER)
            return -EINVAL;
        bytes[i].resize(u.len);
        if (!reach.copy_in(bytes[i].data(), u.buf, u.len))
            return -EFAULT;
        std::size_t len = u.len;
        if (u.flags & I2C_M_RECV_LEN) {
            if (!(u.flags & I2C_M_RD) || u.len < 1 || bytes[i][0] < 1 || u.len < bytes[i][0] + I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            len = bytes[i][0];  // and i2c-bcm2835 reads just that many
        }
        // A 7-bit address of the open file's flags, or the message's own:
        // the adapter takes either as 7 bits.
        msgs[i] = {u.addr, (u.flags & I2C_M_RD) != 0, bytes[i].data(), len};
    }
    if (const int rc = pi_adapter_transfer(reach, msgs, arg.nmsgs); rc < 0)
        return rc;
    for (std::uint32_t i = 0; i < arg.nmsgs; ++i)
        if (msgs[i].read && !reach.copy_out(user[i].buf, msgs[i].buf, msgs[i].len))
            return -EFAULT;
    return static_cast<long>(arg.nmsgs);
}

}  // namespace detail

template <Reach R>
long ioctl(R &reach, OpenFile &file, unsigned long request, void *arg)
{
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (value > 0x3FF || (!file.ten_bit && value > 0x7F))
            return -EINVAL;
        // i2cdev_check_addr: an address a driver's client holds is busy,
        // unless forced.
        if (request == I2C_SLAVE && !file.ten_bit && reach.address_held(static_cast<unsigned>(value)))
            return -EBUSY;
        file.address = static_cast<std::uint16_t>(value);
        return 0;
    case I2C_TENBIT:
        file.ten_bit = value != 0;
        return 0;
    case I2C_PEC:
        file.pec = value != 0;
        return 0;
    case I2C_FUNCS: {
        const unsigned long funcs = PI_ADAPTER_FUNCTIONS;
        return reach.copy_out(arg, &funcs, sizeof funcs) ? 0 : -EFAULT;
    }
    case I2C_RDWR: return detail::rdwr(reach, arg);
    case I2C_SMBUS: return detail::smbus(reach, file, arg);
    case I2C_RETRIES: return value > INT_MAX ? -EINVAL : 0;
    case I2C_TIMEOUT: return value > INT_MAX / 10 ? -EINVAL : 0;  // in units of 10 ms
    default: return -ENOTTY;
    }
}

template <Reach R>
ssize_t read(R &reach, const OpenFile &file, void *buf, std::size_t count)
{
    if (!file.readable)
        return -EBADF;
    std::uint8_t bytes[MAX_TRANSFER];
    SmbusMsg m{file.address, true, bytes, count > MAX_TRANSFER ? MAX_TRANSFER : count};
    if (const int rc = pi_adapter_transfer(reach, &m, 1); rc < 0)
        return rc;
    return reach.copy_out(buf, bytes, m.len) ? static_cast<ssize_t>(m.len) : -EFAULT;
}

template <Reach R>
ssize_t write(R &reach, const OpenFile &file, const void *buf, std::size_t count)
{
    if (!file.writable)
        return -EBADF;
    std::uint8_t bytes[MAX_TRANSFER];
    SmbusMsg m{file.address, false, bytes, count > MAX_TRANSFER ? MAX_TRANSFER : count};
    if (!reach.copy_in(bytes, buf, m.len))
        return -EFAULT;
    if (const int rc = pi_adapter_transfer(reach, &m, 1); rc < 0)
        return rc;
    return static_cast<ssize_t>(m.len);
}

}  // namespace kernel
