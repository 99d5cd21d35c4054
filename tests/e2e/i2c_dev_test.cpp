// Programs of their own find the virtual chip behind /dev/i2c-1 as on a
// Raspberry Pi: i2c-tools, and Python with smbus2 (blocks, I2C_RDWR, a
// NACK, nonsense, its own sleeps), each transfer in the trace as it went on
// the wire.
#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

std::set<std::string> detected(const std::string &table)
{
    std::set<std::string> found;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        std::string row, cell;
        cells >> row;
        for (int column = 0; cells >> cell; ++column)
            if (cell != "--")
                found.insert(cell);
    }
    return found;
}

TEST(I2cDev, ProgramsOfTheirOwnFindTheVirtualChipBehindDevI2c1)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own i2c-tools and Python do not load the armhf shim";
    const std::string dir = e2e::scratch_dir();
    const auto tool = [&](const std::string &command, std::vector<std::string> args) {
        return e2e::run(target(), {.env = {{"VPCA9685_SUMMARY", dir + "/summary"},
                                           {"VPCA9685_TRACE", dir + "/trace"},
                                           {"VPCA9685_PACED", "0"}},
                                   .args = std::move(args), .command = command});
    };
    // i2c-tools need -a for addresses above 0x77: the chip answers at 7f,
    // at its all-call address 70, and at the general call 00 (a write, as
    // the datasheet's software reset has it).
    const Outcome scan = tool("/usr/sbin/i2cdetect", {"-y", "-a", "1"});
    ASSERT_EQ(scan.exit_status, 0) << scan.err;
    EXPECT_EQ(detected(scan.out), (std::set<std::string>{"00", "70", "7f"})) << scan.out;

    const Outcome get = tool("/usr/sbin/i2cget", {"-y", "-a", "1", "0x7f", "0x00"});
    EXPECT_EQ(get.out, "0x11\n") << "MODE1 at power-on" << get.err;
    const Outcome set = tool("/usr/sbin/i2cset", {"-y", "-a", "1", "0x7f", "0x06", "0x55"});
    EXPECT_EQ(set.exit_status, 0) << set.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find("LED0 on=85 off=4096"), std::string::npos)
        << "the write reached LED0_ON_L";
    const Outcome nobody = tool("/usr/sbin/i2cget", {"-y", "-a", "1", "0x41", "0x00"});
    EXPECT_NE(nobody.exit_status, 0);

    const std::string session = std::string(SOURCE_DIR) + "/tests/i2c_dev_session.py";
    const struct {
        const char *name;
        std::vector<std::string> says;
    } python[] = {
        {"block",
         {"block 00 00 00 08", "rdwr 00 08", "nack EREMOTEIO", "write-then-nack EREMOTEIO", "read-not-last ENOTSUP"}},
        {"nonsense",
         {"bad-size EINVAL", "no-data EINVAL", "unknown-ioctl ENOTTY", "bad-address EINVAL", "43-messages EINVAL",
          "8193-bytes EINVAL", "read-0 0", "mode1 11", "mode2-on-a-dup 04", "other-files read"}},
        {"sleeps", {"own-sleep waited", "bus-sleep skipped"}},
    };
    for (const auto &c : python) {
        SCOPED_TRACE(c.name);
        const Outcome r = tool("/usr/bin/python3", {session, c.name});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        for (const std::string &line : c.says)
            EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in:\n" << r.out << r.err;
    }
    // The sleep after the write is bus time: 30 s and the write's 287.7 us,
    // less what passed between Python's deadline and its sleep.
    const std::string summary = e2e::read_file(dir + "/summary");
    const std::size_t at = summary.find("bus time ");
    ASSERT_NE(at, std::string::npos) << summary;
    const double bus_s = std::strtod(summary.c_str() + at + 9, nullptr);
    EXPECT_GT(bus_s, 29.99);
    EXPECT_LE(bus_s, 30.0003);

    // Any program's transfers are in the trace as they went on the wire:
    // the block write whole, a read nobody answered as the pulled-up line,
    // and a write answered before the read's address found nobody.
    tool("/usr/bin/python3", {session, "block"});
    const std::string traced = e2e::read_file(dir + "/trace");
    for (const char *line : {" I ok 6 w7f 06 00 00 00 08\n", " I nxio 1 w41 00 r41 ff\n",
                             " I nxio 3 w7f 08 r41 ff ff\n"})
        EXPECT_NE(traced.find(line), std::string::npos) << line << " in:\n" << traced;
}

// The README's i2c-tools lines as a user types them: a user's PATH on

}  // namespace
