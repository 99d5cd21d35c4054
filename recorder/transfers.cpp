// The recorder's adapter calls: each passes the program's own call to the
// kernel untouched (or to whatever stands in for it behind, the virtual
// chip's shim among them) and hands the transfer that reached the bus to
// the supervisor, which writes it to the recording in the trace's format:
// times from the monotonic clock since the supervisor began, results as the
// kernel returned them. The recording's lock is held across the call, so
// that the transfers of the command's processes are written in the order
// the adapter made them; a transfer is made with every signal held off once
// the program has a handler (a handler's own transfer would wait for the
// lock its thread holds).
//
// What the recorder cannot know is written as the trace's words allow: a
// NACK (ENXIO, EREMOTEIO) as one at the first byte, the chip taking none of
// it; a timeout or a lost arbitration as a transfer lost on the wire. A
// reply the kernel refused (a bad PEC, a block count over 32) is left out:
// what it read is not known.
#include <algorithm>
#include <cerrno>
#include <vector>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include "interpose/handlers.h"
#include "interpose/libc.h"
#include "interpose/user_memory.h"
#include "kernel/smbus.h"
#include "model/trace.h"
#include "recorder/recorder.h"
#include "virtual_bus/ring.h"

namespace recorder {

namespace {

namespace trace = model::trace;
using kernel::MAX_TRANSFER;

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

// A transfer's messages as they went, at most i2c-dev's 42.
struct Sent {
    model::Message m[I2C_RDWR_IOCTL_MAX_MSGS];
    std::size_t count = 0;
    void push_back(const model::Message &x)
    {
        if (count < I2C_RDWR_IOCTL_MAX_MSGS)
            m[count++] = x;
    }
};

// A call on the bus: `call` makes it, `messages` then gives the transfer
// as it went, or none.
template <typename Call, typename Messages>
long through(Call call, Messages messages)
{
    if (!segment || !segment->config.recording)
        return call();
    const vpca::SignalsHeld held(vpca::program_has_handlers.load(std::memory_order_acquire));
    vbus::Recording recording(*segment);
    const long rc = call();
    const int error = errno;
    trace::Result result;
    Sent m;
    if (on_the_bus(rc, error, result) && messages(rc, m) && m.count) {
        std::size_t wire = 0;
        for (std::size_t i = 0; i < m.count; ++i)
            wire += 1 + m.m[i].length;
        if (result == trace::Result::AddressNack || result == trace::Result::DataNack)
            wire = 1;
        recording.transfer(vbus::monotonic_ns() - segment->started, static_cast<int>(result), wire, m.m, m.count);
    }
    errno = error;
    return rc;
}

model::Message message(const OpenState &s, bool read, std::uint8_t *data, std::size_t length)
{
    return {static_cast<std::uint8_t>(s.address & 0x7F), read, data, length};
}

long smbus(int fd, const Kept &k, void *arg)
{
    i2c_smbus_ioctl_data args{};
    i2c_smbus_data data{};
    // Taken before the call, exactly the bytes i2c-dev takes: a process
    // call's data is both what goes and what comes back.
    if (!vpca::copy_in(&args, arg, sizeof args))
        return vpca::libc::ioctl(fd, I2C_SMBUS, arg);
    const bool read = args.read_write == I2C_SMBUS_READ;
    const kernel::SmbusCopies copies = kernel::smbus_copies(args.size, read);
    if (copies.in && (!args.data || !vpca::copy_in(&data, args.data, copies.bytes)))
        return vpca::libc::ioctl(fd, I2C_SMBUS, arg);
    // i2c-dev's own step before the core: the old I2C block size is the
    // I2C block, and its read 32 bytes long.
    std::uint32_t size = args.size;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    kernel::SmbusTransfer t;
    return through([&] { return vpca::libc::ioctl(fd, I2C_SMBUS, arg); },
                   [&](long rc, Sent &m) {
                       if (kernel::smbus_build(k.open.address, k.open.pec, args.read_write, args.command, size,
                                               copies.bytes ? &data : nullptr, t) != 0)
                           return false;
                       i2c_smbus_data back{};
                       if (rc == 0 && t.returns_data && !vpca::copy_in(&back, args.data, copies.bytes))
                           return false;
                       if (rc == 0)
                           kernel::smbus_reads_from(t, size, &back, k.receives_length);
                       for (std::size_t i = 0; i < t.count; ++i)
                           m.push_back(message(k.open, t.msg[i].read, t.msg[i].buf, t.msg[i].len));
                       return true;
                   });
}

// A receive-length read (I2C_M_RECV_LEN) goes on the wire as long as the
// adapter makes it: the count byte the chip sends and that many after it,
// where the adapter reads a length (the kernel sets the message's length,
// and copies back that many bytes, without telling the caller); as many as
// the caller's first byte said, where it does not (i2c-bcm2835).
long rdwr(int fd, const Kept &k, void *arg)
{
    i2c_rdwr_ioctl_data args{};
    i2c_msg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!vpca::copy_in(&args, arg, sizeof args) || args.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS ||
        !vpca::copy_in(msgs, args.msgs, args.nmsgs * sizeof msgs[0]))
        return vpca::libc::ioctl(fd, I2C_RDWR, arg);
    std::vector<std::vector<std::uint8_t>> bytes(args.nmsgs);
    for (std::uint32_t i = 0; i < args.nmsgs; ++i) {
        bytes[i].resize(std::min<std::size_t>(msgs[i].len, MAX_TRANSFER));
        // A write's bytes, and a receive-length read's first (the length
        // the caller allows).
        const std::size_t in = !(msgs[i].flags & I2C_M_RD) ? bytes[i].size()
                               : (msgs[i].flags & I2C_M_RECV_LEN) && !bytes[i].empty() ? 1 : 0;
        if (!vpca::copy_in(bytes[i].data(), msgs[i].buf, in))
            return vpca::libc::ioctl(fd, I2C_RDWR, arg);
    }
    return through([&] { return vpca::libc::ioctl(fd, I2C_RDWR, arg); },
                   [&](long rc, Sent &m) {
                       for (std::uint32_t i = 0; i < args.nmsgs; ++i) {
                           const bool read = msgs[i].flags & I2C_M_RD;
                           if (msgs[i].flags & I2C_M_TEN)
                               return false;  // a 10-bit address the trace cannot hold
                           if (read && rc >= 0) {
                               std::size_t len = bytes[i].size();
                               if (msgs[i].flags & I2C_M_RECV_LEN) {
                                   std::uint8_t count = 0;
                                   if (k.receives_length && vpca::copy_in(&count, msgs[i].buf, 1))
                                       len = 1u + count;
                                   else
                                       len = bytes[i].empty() ? 0 : bytes[i][0];
                               }
                               bytes[i].resize(std::min<std::size_t>(len, MAX_TRANSFER));
                               if (!vpca::copy_in(bytes[i].data(), msgs[i].buf, bytes[i].size()))
                                   return false;
                           }
                           m.push_back({static_cast<std::uint8_t>(msgs[i].addr & 0x7F), read, bytes[i].data(),
                                        bytes[i].size()});
                       }
                       return true;
                   });
}

}  // namespace

}  // namespace recorder

namespace vpca {

using namespace recorder;

int adapter_ioctl(int fd, const OpenState &, unsigned long request, void *arg)
{
    Kept k;
    if (!kept(fd, k))
        return libc::ioctl(fd, request, arg);
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
    case I2C_TENBIT:
    case I2C_PEC: {
        const int rc = libc::ioctl(fd, request, arg);
        if (rc == 0) {
            if (request == I2C_TENBIT)
                k.open.ten_bit = value != 0;
            else if (request == I2C_PEC)
                k.open.pec = value != 0;
            else
                k.open.address = static_cast<std::uint16_t>(value);
            keep(fd, k);
        }
        return rc;
    }
    case I2C_SMBUS: return k.open.ten_bit ? libc::ioctl(fd, request, arg) : static_cast<int>(smbus(fd, k, arg));
    case I2C_RDWR: return static_cast<int>(rdwr(fd, k, arg));
    default: return libc::ioctl(fd, request, arg);
    }
}

ssize_t adapter_read(int fd, const OpenState &s, void *buf, std::size_t count)
{
    if (s.ten_bit)
        return libc::read(fd, buf, count);
    std::vector<std::uint8_t> bytes;
    return through([&] { return libc::read(fd, buf, count); },
                   [&](long rc, Sent &m) {
                       bytes.resize(rc > 0 ? static_cast<std::size_t>(rc) : std::min(count, MAX_TRANSFER));
                       if (rc > 0 && !copy_in(bytes.data(), buf, bytes.size()))
                           return false;
                       m.push_back(message(s, true, bytes.data(), bytes.size()));
                       return true;
                   });
}

ssize_t adapter_write(int fd, const OpenState &s, const void *buf, std::size_t count)
{
    if (s.ten_bit)
        return libc::write(fd, buf, count);
    std::vector<std::uint8_t> bytes(std::min(count, MAX_TRANSFER));
    if (!copy_in(bytes.data(), buf, bytes.size()))
        return libc::write(fd, buf, count);
    return through([&] { return libc::write(fd, buf, count); },
                   [&](long, Sent &m) {
                       m.push_back(message(s, false, bytes.data(), bytes.size()));
                       return true;
                   });
}

}  // namespace vpca
