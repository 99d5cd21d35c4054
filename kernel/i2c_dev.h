// The kernel's face of an I2C bus to a program: i2c-dev's ioctls, read and
// write (drivers/i2c/i2c-dev.c), the I2C core's SMBus emulation over plain
// messages (i2c-core-smbus.c, in smbus.h), and the answers of a Raspberry
// Pi's adapter (i2c-bcm2835). Below it lies a bus of messages; beside it the
// caller's memory, as copy_from_user and copy_to_user reach it. Whoever
// stands in for the kernel (the virtual chip, a recorder of a real bus)
// supplies both, and gets the kernel's checks, copies and errors, each
// defined here once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include <linux/i2c.h>
#include <sys/types.h>

#include "kernel/smbus.h"

namespace kernel {

// i2c-dev's character devices: major 89, minor the bus number.
constexpr unsigned I2C_DEV_MAJOR = 89;
// i2c-dev's cut for read, write and each I2C_RDWR message.
constexpr std::size_t MAX_TRANSFER = 8192;
// i2c-bcm2835: plain I2C, and what the core emulates over it.
constexpr unsigned long PI_ADAPTER_FUNCTIONS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// Whether `path` names an i2c-dev node: a character device of major 89, or,
// where none is there, the place /dev/i2c-N by any spelling (as root, an
// open with O_CREAT there would make a regular file of the node's name).
bool names_i2c_dev_node(const char *path);

// What an open file of the node keeps (struct i2c_client of i2cdev_open).
struct OpenFile {
    std::uint16_t address = 0;
    bool ten_bit = false;
    bool pec = false;
    bool readable = true;   // opened for reading
    bool writable = true;   // opened for writing
};

// The caller's memory and the bus, as the kernel reaches them: what stands
// in for the kernel passes a Reach of its own, a class with
//   bool copy_in(void *to, const void *from, std::size_t n)
//   bool copy_out(void *to, const void *from, std::size_t n)
//       copy_from_user, copy_to_user: false where the caller's memory
//       cannot be read (written);
//   int bus(const SmbusMsg *msgs, std::size_t count)
//       the messages on the wire, joined by repeated STARTs, then a STOP
//       (addresses as the adapter sends them): 0, -ENXIO where an address
//       byte was not acknowledged, -EREMOTEIO where a data byte was not, or
//       another -errno;
//   bool address_held(unsigned address)
//       a driver's client holds the address (i2cdev_check_addr).
// The face is templates on it, so that a transfer through it costs no call
// it does not need.
template <typename R>
concept Reach = requires(R r, void *to, const void *from, std::size_t n, const SmbusMsg *m) {
    { r.copy_in(to, from, n) } -> std::same_as<bool>;
    { r.copy_out(to, from, n) } -> std::same_as<bool>;
    { r.bus(m, n) } -> std::same_as<int>;
    { r.address_held(0u) } -> std::same_as<bool>;
};

// bcm2835_i2c_xfer: a read only as the last message; the address goes into
// the controller's 7-bit A register whatever I2C_M_TEN says (it has no
// 10-bit mode), so the messages' addresses are cut to 7 bits in place; any
// NACK is -EREMOTEIO. 0 or -errno.
template <Reach R>
int pi_adapter_transfer(R &reach, SmbusMsg *msgs, std::size_t count);

// i2cdev_ioctl for i2c-dev's own requests (I2C_SLAVE, I2C_SLAVE_FORCE,
// I2C_TENBIT, I2C_PEC, I2C_FUNCS, I2C_RDWR, I2C_SMBUS, I2C_RETRIES,
// I2C_TIMEOUT): its result, or -errno; -ENOTTY for any other request (the
// VFS's own, such as FIOCLEX, are the caller's to serve before). `file`
// takes what the request sets.
template <Reach R>
long ioctl(R &reach, OpenFile &file, unsigned long request, void *arg);

// i2cdev_read and i2cdev_write: one transfer of up to MAX_TRANSFER bytes;
// the count moved, or -errno.
template <Reach R>
ssize_t read(R &reach, const OpenFile &file, void *buf, std::size_t count);
template <Reach R>
ssize_t write(R &reach, const OpenFile &file, const void *buf, std::size_t count);

}  // namespace kernel

#include "kernel/i2c_dev_face.h"
