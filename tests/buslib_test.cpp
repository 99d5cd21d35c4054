// The i2c-dev bus library, built against a device directory of the test's
// own, with the kernel's I2C_SLAVE ioctl and libi2c's transfers stood in.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pca9685/wiringpi.h"

namespace fs = std::filesystem;

namespace {

struct IoctlCall {
    int fd = -1;
    unsigned long request = 0;
    long address = -1;
    std::string path;   // what the descriptor was opened on
    bool cloexec = false;
};
IoctlCall last_ioctl;
int ioctl_calls = 0;
int ioctl_errno = 0;  // 0: succeed

int smbus_result = 0;
int smbus_command = -1, smbus_value = -1;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    const long address = va_arg(args, long);
    va_end(args);
    ++ioctl_calls;
    last_ioctl.fd = fd;
    last_ioctl.request = request;
    last_ioctl.address = address;
    last_ioctl.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    last_ioctl.cloexec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
    if (ioctl_errno) {
        errno = ioctl_errno;
        return -1;
    }
    return 0;
}

extern "C" int i2c_smbus_write_byte_data(int, std::uint8_t command, std::uint8_t value)
{
    smbus_command = command;
    smbus_value = value;
    return smbus_result;
}

extern "C" int i2c_smbus_read_byte_data(int, std::uint8_t command)
{
    smbus_command = command;
    return smbus_result;
}

namespace {

int open_descriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

enum class Node { None, File, Directory };

void make(const fs::path &path, Node node)
{
    if (node == Node::File)
        close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    else if (node == Node::Directory)
        fs::create_directory(path);
}

TEST(BusLibrary, OpensBus1OrBus0AndSelectsTheAddress)
{
    const fs::path dev = I2C_DEV_DIR;
    const struct {
        const char *name;
        Node bus1, bus0;
        int failing_ioctl;
        int want_errno;       // 0: opens
        const char *opened;   // which node the ioctl saw
    } cases[] = {
        {"no bus at all", Node::None, Node::None, 0, ENOENT, nullptr},
        {"only bus 0 (the earliest boards)", Node::None, Node::File, 0, 0, "i2c-0"},
        {"bus 1 when both exist", Node::File, Node::File, 0, 0, "i2c-1"},
        {"bus 1 exists but cannot be opened: no fall-back", Node::Directory, Node::File, 0, EISDIR, nullptr},
        {"a kernel driver holds the address", Node::File, Node::None, EBUSY, EBUSY, "i2c-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev);
        fs::create_directories(dev);
        make(dev / "i2c-1", c.bus1);
        make(dev / "i2c-0", c.bus0);
        ioctl_calls = 0;
        ioctl_errno = c.failing_ioctl;
        const int before = open_descriptors();

        errno = 0;
        const int fd = wiringPiI2CSetup(0x7F);
        if (c.want_errno) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.want_errno);
            EXPECT_EQ(open_descriptors(), before) << "a failed set-up leaves no descriptor open";
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(open_descriptors(), before + 1);
            close(fd);
        }
        if (c.opened) {
            ASSERT_EQ(ioctl_calls, 1);
            EXPECT_EQ(fs::path(last_ioctl.path).filename(), c.opened);
            EXPECT_EQ(last_ioctl.request, static_cast<unsigned long>(I2C_SLAVE));
            EXPECT_EQ(last_ioctl.address, 0x7F);
            EXPECT_TRUE(last_ioctl.cloexec) << "the bus descriptor must not leak into child processes";
        } else {
            EXPECT_EQ(ioctl_calls, 0);
        }
    }
    fs::remove_all(dev);
}

TEST(BusLibrary, TransfersReportMinusOneOnFailure)
{
    smbus_result = 0;
    EXPECT_EQ(wiringPiI2CWriteReg8(3, 0x1E, 0xA3), 0);
    EXPECT_EQ(smbus_command, 0x1E);
    EXPECT_EQ(smbus_value, 0xA3);
    smbus_result = -EREMOTEIO;
    EXPECT_EQ(wiringPiI2CWriteReg8(3, 0x00, 0x00), -1);
    EXPECT_EQ(wiringPiI2CReadReg8(3, 0x00), -1);
    smbus_result = 0xA1;
    EXPECT_EQ(wiringPiI2CReadReg8(3, 0xFE), 0xA1);
    EXPECT_EQ(smbus_command, 0xFE);
    EXPECT_EQ(wiringPiSetup(), 0);
}

volatile std::sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

TEST(BusLibrary, DelaySleepsTheWholeTimeThroughSignals)
{
    struct sigaction sa{};
    sa.sa_handler = on_alarm;  // no SA_RESTART: each signal cuts a sleep short
    sigaction(SIGALRM, &sa, nullptr);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Long enough that a loaded machine, which merges timer signals, still
    // delivers many of them.
    delay(100);
    const auto slept = std::chrono::steady_clock::now() - start;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_GE(slept, std::chrono::milliseconds(100));
    EXPECT_GT(alarms, 5) << "the signals did interrupt the sleep";
}

}  // namespace
