// What pca9685-probe says: the reason when nothing answers, and the chip's
// registers in words, from the datasheet's rules.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/explain.h"

namespace {

TEST(Probe, EachReasonNothingAnswersSaysWhatToCheck)
{
    const struct {
        int error;
        const char *says;
    } cases[] = {
        {ENOENT, "no bus device: /dev/i2c-1 does not exist"},
        {EACCES, "no permission on /dev/i2c-1: join the group"},
        {EBUSY, "address 0x7f on /dev/i2c-1 is held by a kernel driver"},
        {EIO, "cannot use /dev/i2c-1 at 0x7f: Input/output error"},
    };
    for (const auto &c : cases) {
        const std::string said = probe::open_failure(c.error, "/dev/i2c-1", 0x7F, 1);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    // Off a board: the virtual chip, named where the probe was found.
    const std::string off_a_board =
        probe::open_failure(ENOENT, "/dev/i2c-1", 0x7F, 1, {.raspberry_pi = false, .tools = "out/bin/"});
    EXPECT_NE(off_a_board.find("\n  out/bin/pca9685-virtual -- out/bin/pca9685-probe\n"), std::string::npos)
        << off_a_board;
    const std::string nack = probe::no_answer(ENXIO, "/dev/i2c-1", 0x7F, 1);
    for (const char *check : {"nothing acknowledges at 0x7f on /dev/i2c-1", "wiring", "VCC", "address jumpers",
                              "/usr/sbin/i2cdetect -y -a 1"})
        EXPECT_NE(nack.find(check), std::string::npos) << check << " in: " << nack;
}

TEST(Probe, TheRegistersInWords)
{
    // The state a pass of the exerciser leaves, as read back: RESTART done,
    // prescale 19, so one count is 20 / 25 MHz = 0.8 us.
    probe::Registers r{.mode1 = 0x21, .mode2 = 0x04, .subadr = {0xE2, 0xE4, 0xE8}, .allcalladr = 0xE0, .prescale = 19};
    const auto channel = [&](unsigned n, unsigned on, unsigned off) {
        r.led[4 * n] = on & 0xFF;
        r.led[4 * n + 1] = static_cast<std::uint8_t>(on >> 8);
        r.led[4 * n + 2] = off & 0xFF;
        r.led[4 * n + 3] = static_cast<std::uint8_t>(off >> 8);
    };
    channel(0, 0, 4095);
    channel(6, 0, 3378);
    channel(12, 0, 0x1000);   // full-off, as at power-on
    channel(13, 0x1000, 0);   // full-on
    const std::string said = probe::describe(r);
    for (const char *line : {
             "MODE1 0x21 AI ALLCALL\n",
             "MODE2 0x04 OUTDRV: totem pole, outputs change at the STOP\n",
             "PRE_SCALE 19: 305.18 Hz at the nominal 25 MHz oscillator (period 3276.8 us)\n",
             "outputs running\n",
             "all-call 0x70 (answering), sub-addresses 0x71 (off) 0x72 (off) 0x74 (off)\n",
             "LED0  on    0 off 4095          duty  99.98%  high  3276.0 us\n",
             "LED6  on    0 off 3378          duty  82.47%  high  2702.4 us\n",
             // As the summary shows them: the full bit is bit 12 of the count.
             "LED12 on    0 off 4096 full-off duty   0.00%  high     0.0 us\n",
             "LED13 on 4096 off    0 full-on  duty 100.00%  high  3276.8 us\n",
         })
        EXPECT_NE(said.find(line), std::string::npos) << line << "in:\n" << said;

    const struct {
        std::uint8_t mode1;
        const char *outputs;
    } states[] = {{0x11, "outputs stopped: SLEEP set"},
                  {0x40, "outputs clocked from the EXTCLK pin"},
                  {0x80, "outputs held: RESTART pending"}};
    for (const auto &s : states) {
        r.mode1 = s.mode1;
        EXPECT_NE(probe::describe(r).find(s.outputs), std::string::npos) << s.outputs;
    }
}

TEST(Probe, AmongOtherChipsThePca9685AndTheJumpersThatMoveIt)
{
    // An EEPROM at 0x50 (its bytes are no PCA9685's), a sensor at 0x48 held
    // by its driver, and a PCA9685 at 0x55 (A0, A2, A4 bridged) with ALLCALL
    // set, which 0x70 answers for.
    const probe::Registers pca{.mode1 = 0x11, .mode2 = 0x04, .subadr = {0xE2, 0xE4, 0xE8}, .allcalladr = 0xE0,
                               .prescale = 30};
    probe::Registers eeprom = pca;
    eeprom.mode2 = 0xFF;
    const std::vector<probe::Answer> answers = {{.address = 0x48, .busy = true},
                                                {.address = 0x50, .read = true, .r = eeprom},
                                                {.address = 0x55, .read = true, .r = pca},
                                                {.address = 0x70, .read = true, .r = pca}};
    const std::string said = probe::search(answers, 0x7F, "/dev/i2c-1", 1);
    for (const char *line : {"  0x48: held by a kernel driver (UU)\n",
                             "  0x50: another chip: its registers are not a PCA9685's\n", "  0x55: a PCA9685, A0, A2 and A4 bridged\n",
                             "  0x70: the all-call address of the PCA9685 at 0x55\n",
                             "the PCA9685 answers at 0x55, not at 0x7f: to move it to 0x7f, bridge A1, A3 and A5"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "in:\n" << said;
    EXPECT_EQ(said.find("0x50: a PCA9685"), std::string::npos);
    // Two boards jumpered alike, one of them at 50 Hz (PRE_SCALE 0x79) and
    // the other at its power-on 0x1e, as their AND: 0x18 would pass for one
    // chip, 0x79 & 0x02 cannot.
    probe::Registers anded = pca;
    anded.prescale = 0x79 & 0x02;
    const std::vector<probe::Answer> clash = {{.address = 0x40, .read = true, .r = anded},
                                              {.address = 0x41, .read = true, .r = pca}};
    EXPECT_NE(probe::listing(clash).find("  0x40: two PCA9685s or more, jumpered alike (no jumper bridged)"),
              std::string::npos)
        << probe::listing(clash);
    EXPECT_TRUE(probe::several_boards(clash, 0x41));
    EXPECT_TRUE(probe::several_boards(clash, 0x40));
    EXPECT_FALSE(probe::several_boards({answers[2], answers[3]}, 0x55)) << "one board and its all-call";
    EXPECT_NE(probe::search({{.address = 0x50, .read = true, .r = eeprom}}, 0x7F, "/dev/i2c-1", 1)
                  .find("no PCA9685 among them"),
              std::string::npos);
}

}  // namespace
