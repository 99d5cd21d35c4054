#include "kernel/smbus.h"

#include <cerrno>
#include <cstring>

namespace kernel {

namespace {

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

std::uint8_t msg_pec(std::uint8_t crc, const SmbusMsg &m)
{
    const auto address = static_cast<std::uint8_t>(m.address << 1 | (m.read ? 1 : 0));
    return crc8(crc8(crc, &address, 1), m.buf, m.len);
}

}  // namespace

int smbus_build(std::uint16_t address, bool pec, std::uint8_t read_write, std::uint8_t command, std::uint32_t size,
                const i2c_smbus_data *data, SmbusTransfer &t)
{
    std::uint8_t *const buf0 = t.buf0, *const buf1 = t.buf1;
    buf0[0] = command;
    // The kernel's buffer for a block read is zeroed (kzalloc): what the
    // adapter does not read stays 0.
    if (size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL)
        std::memset(buf1, 0, sizeof t.buf1);
    SmbusMsg *const msg = t.msg;
    msg[0] = {address, false, buf0, 1};
    msg[1] = {address, true, buf1, 0};
    bool read = read_write == I2C_SMBUS_READ;
    std::size_t nmsgs = read ? 2 : 1;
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
    t.count = nmsgs;
    t.returns_data = read;
    t.pec = pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    t.partial_pec = 0;
    if (t.pec) {
        if (!msg[0].read) {
            if (nmsgs == 1)
                buf0[msg[0].len] = msg_pec(0, msg[0]), ++msg[0].len;
            else
                t.partial_pec = msg_pec(0, msg[0]);
        }
        if (msg[nmsgs - 1].read)
            ++msg[nmsgs - 1].len;
    }
    return 0;
}

int smbus_finish(SmbusTransfer &t, std::uint32_t size, i2c_smbus_data *data)
{
    if (t.pec && t.msg[t.count - 1].read) {
        SmbusMsg &last = t.msg[t.count - 1];
        const std::uint8_t received = last.buf[--last.len];
        if (received != msg_pec(t.partial_pec, last))
            return -EBADMSG;
    }
    if (!t.returns_data)
        return 0;
    const std::uint8_t *const buf0 = t.buf0, *const buf1 = t.buf1;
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

void smbus_reads_from(SmbusTransfer &t, std::uint32_t size, const i2c_smbus_data *data, bool receives_length)
{
    if (!t.returns_data)
        return;
    SmbusMsg &last = t.msg[t.count - 1];
    switch (size) {
    case I2C_SMBUS_BYTE: t.buf0[0] = data->byte; break;
    case I2C_SMBUS_BYTE_DATA: t.buf1[0] = data->byte; break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: put_word(t.buf1, data->word); break;
    case I2C_SMBUS_I2C_BLOCK_DATA: std::memcpy(t.buf1, data->block + 1, data->block[0]); break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL: {
        std::size_t n = data->block[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : data->block[0];
        if (!receives_length)
            n = 0;
        std::memcpy(t.buf1, data->block, n + 1);
        last.len = n + 1 + (t.pec ? 1 : 0);
        break;
    }
    }
    if (t.pec) {
        --last.len;
        last.buf[last.len] = msg_pec(t.partial_pec, last);
        ++last.len;
    }
}

}  // namespace kernel
