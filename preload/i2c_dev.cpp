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

// One message as the core hands it to the adapter driver.
struct Msg {
    std::uint16_t address;
    bool read;
    std::uint8_t *buf;
    std::size_t len;
};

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

// SMBus PEC: CRC-8, x^8 + x^2 + x + 1, over the address byte and the data.
std::uint8_t crc8(std::uint8_t crc, const std::uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// An SMBus word goes low byte first.
void put_word(std::uint8_t *at, std::uint16_t word)
{
    at[0] = static_cast<std::uint8_t>(word & 0xFF);
    at[1] = static_cast<std::uint8_t>(word >> 8);
}

std::uint8_t msg_pec(std::uint8_t crc, const Msg &m)
{
    const auto address = static_cast<std::uint8_t>(m.address << 1 | (m.read ? 1 : 0));
    return crc8(crc8(crc, &address, 1), m.buf, m.len);
}

// i2c_smbus_xfer_emulated, on the adapter: 0 or -errno; `data` is the
// kernel's copy.
int smbus_emulated(const OpenState &s, std::uint8_t read_write, std::uint8_t command, std::uint32_t size,
                   i2c_smbus_data *data)
{
    std::uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3], buf1[I2C_SMBUS_BLOCK_MAX + 2];
    buf0[0] = command;
    // The kernel's buffer for a block read is zeroed (kzalloc): what the
    // adapter does not read stays 0.
    if (size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL)
        std::memset(buf1, 0, sizeof buf1);
    Msg msg[2] = {{s.address, false, buf0, 1}, {s.address, true, buf1, 0}};
    bool read = read_write == I2C_SMBUS_READ;
    std::size_t nmsgs = read ? 2 : 1;
    const bool wants_pec = s.pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    switch (size) {
    case I2C_SMBUS_QUICK:
        msg[0].len = 0;
        msg[0].read = read;  // the R/W bit is the data
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read) {
            msg[0].read = true;
            nmsgs = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            buf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            put_word(buf0 + 1, data->word);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        read = true;
        msg[0].len = 3;
        msg[1].len = 2;
        put_word(buf0 + 1, data->word);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read) {
            msg[1].len = 1;  // I2C_M_RECV_LEN: the count byte comes first
        } else {
            msg[0].len = data->block[0] + 2u;
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2)
                return -EINVAL;
            std::memcpy(buf0 + 1, data->block, msg[0].len - 1);
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        nmsgs = 2;
        read = true;
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        msg[0].len = data->block[0] + 2u;
        std::memcpy(buf0 + 1, data->block, msg[0].len - 1);
        msg[1].len = 1;
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        if (read) {
            msg[1].len = data->block[0];
        } else {
            msg[0].len = data->block[0] + 1u;
            std::memcpy(buf0 + 1, data->block + 1, data->block[0]);
        }
        break;
    default: return -EOPNOTSUPP;
    }
    std::uint8_t partial_pec = 0;
    if (wants_pec) {
        if (!msg[0].read) {
            if (nmsgs == 1)
                buf0[msg[0].len] = msg_pec(0, msg[0]), ++msg[0].len;
            else
                partial_pec = msg_pec(0, msg[0]);
        }
        if (msg[nmsgs - 1].read)
            ++msg[nmsgs - 1].len;
    }
    // i2c-bcm2835 knows no I2C_M_RECV_LEN: it reads the one byte (two with
    // PEC) asked for, and the rest of the kernel's zeroed buffer stays 0.
    if (const int rc = adapter_transfer(msg, nmsgs); rc < 0)
        return rc;
    if (wants_pec && msg[nmsgs - 1].read) {
        Msg &last = msg[nmsgs - 1];
        const std::uint8_t received = last.buf[--last.len];
        if (received != msg_pec(partial_pec, last))
            return -EBADMSG;
    }
    if (!read)
        return 0;
    switch (size) {
    case I2C_SMBUS_BYTE: data->byte = buf0[0]; break;
    case I2C_SMBUS_BYTE_DATA: data->byte = buf1[0]; break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: data->word = static_cast<std::uint16_t>(buf1[0] | buf1[1] << 8); break;
    case I2C_SMBUS_I2C_BLOCK_DATA: std::memcpy(data->block + 1, buf1, data->block[0]); break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (buf1[0] > I2C_SMBUS_BLOCK_MAX)
            return -EPROTO;
        std::memcpy(data->block, buf1, buf1[0] + 1u);
        break;
    }
    return 0;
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
