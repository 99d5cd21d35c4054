// pca9685-probe: says what answers on the I2C bus where the exerciser
// drives its PCA9685, and in what state the chip is; when nothing answers
// there, where a PCA9685 answers instead; on a bus of several boards,
// every one, with its jumpers, and two boards jumpered alike where their
// reads show it. It only reads (a scan's quick
// writes carry no byte), through the exerciser's own bus library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "probe/explain.h"
#include "pca9685/registers.h"
#include "pca9685/wiringpi.h"
#include "model/number.h"
#include "options/options.h"

namespace {

constexpr int EXIT_ANSWERED = 0, EXIT_NO_ANSWER = 1;  // and 2, bad usage, from options::parse

// A number as a user types it, decimal or 0x hex, from `min` to `max`.
bool number(const std::string &text, unsigned min, unsigned max, unsigned &value)
{
    std::uint64_t v = 0;
    if (!model::parse_whole(text.c_str(), v) || v < min || v > max)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

// The descriptor's device, as the kernel names it.
std::string device_of(int fd)
{
    char path[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n <= 0)
        return "the bus";
    return std::string(path, static_cast<std::size_t>(n));
}

// A Raspberry Pi says so in its device tree.
bool on_a_raspberry_pi()
{
    char model[128] = {};
    const int fd = open("/proc/device-tree/model", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const ssize_t n = read(fd, model, sizeof model - 1);
    close(fd);
    return n > 0 && std::strstr(model, "Raspberry Pi") != nullptr;
}

// The kernel driver bound to the device at an address, as sysfs names it.
std::string driver_at(unsigned bus, unsigned address)
{
    char link[64];
    std::snprintf(link, sizeof link, "/sys/bus/i2c/devices/%u-%04x/driver", bus, address);
    char target[256];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "";
    const std::string path(target, static_cast<std::size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

// One SMBus transaction, as i2c-tools' helpers make it.
int smbus(int fd, std::uint8_t read_write, std::uint8_t command, std::uint32_t size, i2c_smbus_data *data)
{
    i2c_smbus_ioctl_data args{read_write, command, size, data};
    return ioctl(fd, I2C_SMBUS, &args);
}

// Whether something acknowledges `address`, asked as i2cdetect asks by
// default: a quick write, but a byte read at 0x30-0x37 and 0x50-0x5f,
// where a quick write can lock some EEPROMs. An address a kernel driver
// holds is busy, as i2cdetect's UU.
bool answers(int fd, unsigned address, bool &busy)
{
    busy = false;
    if (ioctl(fd, I2C_SLAVE, address) == -1) {
        busy = errno == EBUSY;
        return busy;
    }
    i2c_smbus_data data{};
    if ((address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5F))
        return smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) == 0;
    return smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr) == 0;
}

// Every address a PCA9685 can have that answers, and its registers (but
// the channels'), read, never written.
std::vector<probe::Answer> scan(int fd)
{
    std::vector<probe::Answer> found;
    for (unsigned address = 0x40; address <= 0x7F; ++address) {
        probe::Answer a{.address = address};
        if (!answers(fd, address, a.busy))
            continue;
        if (!a.busy) {
            const auto read = [&](std::uint8_t reg, std::uint8_t &into) {
                const int v = wiringPiI2CReadReg8(fd, reg);
                into = static_cast<std::uint8_t>(v);
                return v != -1;
            };
            a.read = read(PCA9685_MODE1, a.r.mode1) && read(PCA9685_MODE2, a.r.mode2) &&
                     read(PCA9685_SUBADR1, a.r.subadr[0]) && read(PCA9685_SUBADR2, a.r.subadr[1]) &&
                     read(PCA9685_SUBADR3, a.r.subadr[2]) && read(PCA9685_ALLCALLADR, a.r.allcalladr) &&
                     read(PCA9685_PRESCALE, a.r.prescale);
        }
        found.push_back(a);
    }
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    int bus = -1;
    unsigned address = 0x7F;
    const options::Command command{
        .name = "pca9685-probe",
        .synopsis = "[--bus N] [--address A]",
        .about = "Reads (never writes) the PCA9685 the exerciser drives and says what answers:\n"
                 "the bus device, and the chip's MODE1, MODE2, PRE_SCALE and channels in words.\n",
        .options =
            {
                {.name = "--bus",
                 .value = "N",
                 .help = "/dev/i2c-N (default: /dev/i2c-1, or /dev/i2c-0 where there is no bus 1)",
                 .take =
                     [&](const std::string &n) {
                         unsigned value = 0;
                         if (!number(n, 0, 255, value))
                             options::refuse("--bus", n, "a bus number, 0 to 255, is accepted");
                         bus = static_cast<int>(value);
                     }},
                {.name = "--address",
                 .value = "A",
                 .help = "the chip's address, 0x40 to 0x7f (default 0x7f)",
                 .take =
                     [&](const std::string &a) {
                         if (!number(a, 0x40, 0x7F, address))
                             options::refuse("--address", a, "the chip's address, 0x40 to 0x7f, is accepted");
                     }},
            },
        .after = "Exit status: 0 a chip answered, 1 none did, 2 bad usage.\n",
        .surplus = "only options are taken",
    };
    const options::Parsed parsed = options::parse(command, argc, argv);
    if (parsed.exit_status)
        return *parsed.exit_status;

    // As the exerciser opens it, unless a bus was named.
    struct stat st;
    const unsigned shown_bus =
        bus >= 0 ? static_cast<unsigned>(bus) : stat("/dev/i2c-1", &st) == 0 || stat("/dev/i2c-0", &st) != 0 ? 1 : 0;
    const std::string expected = "/dev/i2c-" + std::to_string(shown_bus);
    int fd = -1;
    if (bus < 0) {
        fd = wiringPiI2CSetup(static_cast<int>(address));
    } else {
        fd = open(expected.c_str(), O_RDWR | O_CLOEXEC);
        if (fd != -1 && ioctl(fd, I2C_SLAVE, address) == -1) {
            const int saved = errno;
            close(fd);
            fd = -1;
            errno = saved;
        }
    }
    if (fd == -1) {
        const int error = errno;
        // The exerciser's bus library tries bus 0 where there is no bus 1.
        const std::string tried = bus < 0 && error == ENOENT ? "/dev/i2c-1 (nor /dev/i2c-0)" : expected;
        const std::string self = argv[0];
        const probe::Machine machine{.raspberry_pi = on_a_raspberry_pi(),
                                     .driver = error == EBUSY ? driver_at(shown_bus, address) : "",
                                     .tools = self.substr(0, self.rfind('/') + 1)};
        std::printf("pca9685-probe: %s\n", probe::open_failure(error, tried, address, shown_bus, machine).c_str());
        return EXIT_NO_ANSWER;
    }
    const std::string device = device_of(fd);
    std::printf("pca9685-probe: opened %s, address 0x%02x\n", device.c_str(), address);

    // i2c-dev does not probe an address when it is selected: the first read does.
    probe::Registers r;
    const auto read = [&](std::uint8_t reg, std::uint8_t &into) {
        errno = 0;
        const int v = wiringPiI2CReadReg8(fd, reg);
        if (v == -1)
            return false;
        into = static_cast<std::uint8_t>(v);
        return true;
    };
    if (!read(PCA9685_MODE1, r.mode1)) {
        const int error = errno ? errno : EIO;
        std::printf("pca9685-probe: nothing acknowledges at 0x%02x on %s (%s)\n", address, device.c_str(),
                    std::strerror(error));
        // Where it may be instead: boards ship at 0x40.
        std::printf("pca9685-probe: %s\n", probe::search(scan(fd), address, device, shown_bus).c_str());
        return EXIT_NO_ANSWER;
    }
    bool whole = read(PCA9685_MODE2, r.mode2) && read(PCA9685_SUBADR1, r.subadr[0]) &&
                 read(PCA9685_SUBADR2, r.subadr[1]) && read(PCA9685_SUBADR3, r.subadr[2]) &&
                 read(PCA9685_ALLCALLADR, r.allcalladr) && read(PCA9685_PRESCALE, r.prescale);
    for (unsigned i = 0; whole && i < r.led.size(); ++i)
        whole = read(static_cast<std::uint8_t>(PCA9685_LED0_ON_L + i), r.led[i]);
    if (!whole) {
        std::printf("pca9685-probe: something answered at 0x%02x on %s, then stopped answering (%s): a loose wire or "
                    "a failing supply?\n",
                    address, device.c_str(), std::strerror(errno ? errno : EIO));
        return EXIT_NO_ANSWER;
    }
    std::printf("pca9685-probe: a PCA9685 answers at 0x%02x\n%s", address, probe::describe(r).c_str());
    // Boards beside it, or a second one at its address: the whole bus.
    const std::vector<probe::Answer> found = scan(fd);
    if (probe::several_boards(found, address))
        std::printf("pca9685-probe: on %s, each board by its jumpers (A0-A5, bridged: 1):%s\n", device.c_str(),
                    probe::listing(found).c_str());
    return EXIT_ANSWERED;
}
