// An SMBus transaction as plain I2C messages, as the I2C core builds them
// for an adapter that has no SMBus of its own (i2c_smbus_xfer_emulated in
// i2c-core-smbus.c), PEC included: what the virtual adapter carries out, and
// what a recorder of a real bus writes down.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/i2c.h>

namespace kernel {

// One message as the core hands it to the adapter driver.
struct SmbusMsg {
    std::uint16_t address;
    bool read;
    std::uint8_t *buf;
    std::size_t len;
};

struct SmbusTransfer {
    std::uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3], buf1[I2C_SMBUS_BLOCK_MAX + 2];
    SmbusMsg msg[2];
    std::size_t count = 0;
    bool returns_data = false;  // data comes back to the caller
    bool pec = false;           // the last message ends with a PEC byte
    std::uint8_t partial_pec = 0;
};

// i2cdev_ioctl_smbus's copies of the caller's data, for the size as the
// caller gave it: how many bytes (none for a quick command or a byte
// write), and whether they are copied in before the transfer and out
// after it.
struct SmbusCopies {
    std::size_t bytes;
    bool in, out;
};
inline SmbusCopies smbus_copies(std::uint32_t size, bool read)
{
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read))
        return {0, false, false};
    std::size_t bytes = sizeof(i2c_smbus_data::block);
    if (size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE)
        bytes = sizeof(i2c_smbus_data::byte);
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        bytes = sizeof(i2c_smbus_data::word);
    const bool call = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL;
    return {bytes, call || size == I2C_SMBUS_I2C_BLOCK_DATA || !read, call || read};
}

// The messages of a transaction (`data` the kernel's copy of the caller's):
// 0, or -EINVAL or -EOPNOTSUPP as the core answers a request it refuses.
int smbus_build(std::uint16_t address, bool pec, std::uint8_t read_write, std::uint8_t command, std::uint32_t size,
                const i2c_smbus_data *data, SmbusTransfer &t);

// After the messages went: the PEC checked (-EBADMSG) and what was read put
// into `data`; 0 or -errno.
int smbus_finish(SmbusTransfer &t, std::uint32_t size, i2c_smbus_data *data);

// The other way round, for a transaction that went on a real bus: the read
// messages' bytes from what it returned in `data`, the PEC byte computed
// (the kernel checked it). A block read is the count byte and as many more
// where the adapter reads a length it is sent (I2C_M_RECV_LEN, which its
// I2C_FUNC_SMBUS_READ_BLOCK_DATA says); the count alone where it does not.
void smbus_reads_from(SmbusTransfer &t, std::uint32_t size, const i2c_smbus_data *data, bool receives_length);

}  // namespace kernel
