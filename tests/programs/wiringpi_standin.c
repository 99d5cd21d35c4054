/* A stand-in for the wiringPi library (3.x) as it behaves on a Raspberry
 * Pi whose GPIO memory the process cannot open (a user outside the gpio
 * group, a container without /dev/gpiomem): a failed set-up prints the
 * library's message and ends the process with status 1, unless
 * WIRINGPI_CODES was in the environment when wiringPiSetup ran; then the
 * call returns -1 and says nothing. Its I2C is /dev/i2c-1, as on every
 * board after the first. For the test, it also says on standard error what
 * it found of WIRINGPI_CODES. */
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int return_codes;

static int failure(const char *message, int error)
{
    if (return_codes)
        return -1;
    fprintf(stderr, message, strerror(error));
    exit(1);
}

int wiringPiSetup(void)
{
    const char *codes = getenv("WIRINGPI_CODES");
    return_codes = codes != NULL;
    fprintf(stderr, "stand-in wiringPi: WIRINGPI_CODES %s%s\n", codes ? "= " : "unset", codes ? codes : "");
    return failure("wiringPiSetup: Unable to open /dev/mem or /dev/gpiomem: %s. Aborting your program\n", EACCES);
}

int wiringPiI2CSetup(int devId)
{
    const int fd = open("/dev/i2c-1", O_RDWR);
    if (fd < 0)
        return failure("Unable to open I2C device: %s\n", errno);
    if (ioctl(fd, I2C_SLAVE, devId) < 0)
        return failure("Unable to select I2C device: %s\n", errno);
    return fd;
}

static int smbus(int fd, char read_write, int reg, union i2c_smbus_data *data)
{
    struct i2c_smbus_ioctl_data args = {(unsigned char)read_write, (unsigned char)reg, I2C_SMBUS_BYTE_DATA, data};
    return ioctl(fd, I2C_SMBUS, &args);
}

int wiringPiI2CWriteReg8(int fd, int reg, int value)
{
    union i2c_smbus_data data;
    data.byte = (unsigned char)value;
    return smbus(fd, I2C_SMBUS_WRITE, reg, &data);
}

int wiringPiI2CReadReg8(int fd, int reg)
{
    union i2c_smbus_data data;
    return smbus(fd, I2C_SMBUS_READ, reg, &data) < 0 ? -1 : data.byte & 0xFF;
}

void delay(unsigned int ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}
