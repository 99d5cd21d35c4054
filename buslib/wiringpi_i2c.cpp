// The five wiringPi functions the exerciser uses, over Linux's i2c-dev
// interface and libi2c's SMBus helpers. Built where the real wiringPi is not
// installed; the exerciser loads it at run time, so another implementation
// can stand in for it with LD_PRELOAD.
#include "pca9685/wiringpi.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <i2c/smbus.h>
}

#ifndef I2C_DEV_DIR
#define I2C_DEV_DIR "/dev"
#endif

// Bus 1 is the header's I2C bus on current boards; the earliest boards only
// have bus 0.
static const char I2C_BUS_PRIMARY[] = I2C_DEV_DIR "/i2c-1";
static const char I2C_BUS_FALLBACK[] = I2C_DEV_DIR "/i2c-0";

int wiringPiSetup(void)
{
    // Nothing to set up for I2C: each device opens its own bus descriptor.
    return 0;
}

int wiringPiI2CSetup(int devId)
{
    int fd = open(I2C_BUS_PRIMARY, O_RDWR | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT)
        fd = open(I2C_BUS_FALLBACK, O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return -1;
    // EBUSY here means a kernel driver has claimed the address.
    if (ioctl(fd, I2C_SLAVE, devId) == -1) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int wiringPiI2CWriteReg8(int fd, int reg, int data)
{
    const int rc = i2c_smbus_write_byte_data(fd, static_cast<std::uint8_t>(reg),
                                             static_cast<std::uint8_t>(data));
    return rc < 0 ? -1 : rc;
}

int wiringPiI2CReadReg8(int fd, int reg)
{
    const int rc = i2c_smbus_read_byte_data(fd, static_cast<std::uint8_t>(reg));
    return rc < 0 ? -1 : (rc & 0xFF);
}

void delay(unsigned int howLong)
{
    timespec left{static_cast<time_t>(howLong / 1000), static_cast<long>(howLong % 1000) * 1000000L};
    // A signal cuts nanosleep short; sleep on for what is left.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}
