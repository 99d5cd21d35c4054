"""What a Python program does with the virtual chip through /dev/i2c-1 and
smbus2, as the tests ask for it: python3 i2c_dev_session.py CASE. Prints
what it saw, one "name value" line each."""
import ctypes
import errno
import fcntl
import os
import signal
import sys
import time

from smbus2 import SMBus, i2c_msg

I2C_SMBUS = 0x0720
I2C_RDWR = 0x0707
I2C_SLAVE = 0x0703


class SmbusIoctlData(ctypes.Structure):
    _fields_ = [("read_write", ctypes.c_uint8), ("command", ctypes.c_uint8),
                ("size", ctypes.c_uint32), ("data", ctypes.c_void_p)]


class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("len", ctypes.c_uint16), ("buf", ctypes.c_void_p)]


class RdwrIoctlData(ctypes.Structure):
    _fields_ = [("msgs", ctypes.c_void_p), ("nmsgs", ctypes.c_uint32)]


def error_of(call):
    try:
        call()
        return 0
    except OSError as e:
        return e.errno


def block():
    with SMBus(1) as bus:
        bus.write_byte_data(0x7F, 0x00, 0x21)  # awake, auto-increment
        bus.write_i2c_block_data(0x7F, 0x06, [0x00, 0x00, 0x00, 0x08])
        print("block", " ".join("%02x" % b for b in bus.read_i2c_block_data(0x7F, 0x06, 4)))
        write, read = i2c_msg.write(0x7F, [0x08]), i2c_msg.read(0x7F, 2)
        bus.i2c_rdwr(write, read)
        print("rdwr", " ".join("%02x" % b for b in list(read)))
        print("nack", errno.errorcode[error_of(lambda: bus.read_byte_data(0x41, 0x00))])
        # Written, then nobody at the read's address.
        messages = i2c_msg.write(0x7F, [0x08]), i2c_msg.read(0x41, 2)
        print("write-then-nack", errno.errorcode[error_of(lambda: bus.i2c_rdwr(*messages))])
        # A read that is not the last message: the Pi's adapter refuses it.
        messages = i2c_msg.write(0x7F, [0x08]), i2c_msg.read(0x7F, 2), i2c_msg.write(0x7F, [0x00])
        print("read-not-last", errno.errorcode[error_of(lambda: bus.i2c_rdwr(*messages))])


def nonsense():
    fd = os.open("/dev/i2c-1", os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, 0x7F)
    bad_size = SmbusIoctlData(1, 0, 99, None)
    print("bad-size", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, I2C_SMBUS, bad_size))])
    no_data = SmbusIoctlData(1, 0, 2, None)  # byte data read without its data
    print("no-data", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, I2C_SMBUS, no_data))])
    print("unknown-ioctl", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, 0x0799, 0))])
    print("bad-address", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, I2C_SLAVE, 0x80))])
    buf = ctypes.create_string_buffer(1)
    msgs = (I2cMsg * 43)(*[I2cMsg(0x7F, 1, 1, ctypes.addressof(buf))] * 43)
    many = RdwrIoctlData(ctypes.addressof(msgs), 43)
    print("43-messages", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, I2C_RDWR, many))])
    big = (I2cMsg * 1)(I2cMsg(0x7F, 1, 8193, ctypes.addressof(buf)))
    print("8193-bytes", errno.errorcode[error_of(lambda: fcntl.ioctl(fd, I2C_RDWR, RdwrIoctlData(ctypes.addressof(big), 1)))])
    print("read-0", len(os.read(fd, 0)))
    # The chip is still sound: MODE1 reads its power-on 0x11.
    os.write(fd, bytes([0x00]))
    print("mode1", "%02x" % os.read(fd, 1)[0])
    copy = os.dup(fd)
    os.close(fd)
    os.write(copy, bytes([0x01]))
    print("mode2-on-a-dup", "%02x" % os.read(copy, 1)[0])
    os.close(copy)
    with open(__file__, "rb") as f:
        print("other-files", "read" if f.read(3) == b'"""' else "broken")


def sleeps():
    # Before the bus is opened a sleep is the program's own; after, the bus
    # idles for it and (unpaced) the program goes straight on.
    start = time.monotonic()
    time.sleep(0.2)
    print("own-sleep", "waited" if time.monotonic() - start >= 0.2 else "skipped")
    with SMBus(1) as bus:
        bus.write_byte_data(0x7F, 0x00, 0x00)
        start = time.monotonic()
        time.sleep(30)
        print("bus-sleep", "waited" if time.monotonic() - start >= 1 else "skipped")


def wakeup():
    # asyncio's way to hear of a signal: the C handler writes a byte to the
    # wakeup descriptor, whatever the program is doing at that moment.
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end)
    signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    with SMBus(1) as bus:
        for i in range(3000):
            bus.write_byte_data(0x7F, 0x06, i & 0xFF)
            try:
                os.read(read_end, 4096)
            except BlockingIOError:
                pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("wakeup done")


{"block": block, "nonsense": nonsense, "sleeps": sleeps, "wakeup": wakeup}[sys.argv[1]]()
