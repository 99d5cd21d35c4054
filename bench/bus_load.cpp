// A process that makes N byte-data writes on /dev/i2c-1 as fast as it can,
// to the chip at 0x7f or at ADDR (0x70: every chip's all-call address),
// then ends: what several processes of one command make of one bus
// (scripts/bench.sh runs one, then eight side by side), and what a write
// to every chip of a bus costs.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 0;
    const long address = argc > 2 ? std::strtol(argv[2], nullptr, 0) : 0x7f;
    const int fd = open("/dev/i2c-1", O_RDWR);
    if (n <= 0 || fd < 0 || ioctl(fd, I2C_SLAVE, address) < 0) {
        std::fprintf(stderr, "usage: bus_load N [ADDR], on a bus with a chip at ADDR (0x7f)\n");
        return 2;
    }
    for (long i = 0; i < n; ++i) {
        i2c_smbus_data data{};
        data.byte = static_cast<unsigned char>(i);
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_BYTE_DATA, &data};
        if (ioctl(fd, I2C_SMBUS, &args) < 0) {
            std::perror("bus_load");
            return 1;
        }
    }
    close(fd);
    return 0;
}
