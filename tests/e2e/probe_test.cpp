// pca9685-probe on the virtual chip and without a bus: what it says for
// each state of the chip and each reason nothing answers, that it only
// reads, and that its scan is i2cdetect's.
#include <cstdio>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "model/bus.h"
#include "model/state_file.h"

namespace {

using namespace e2e;

// How a case runs: on the virtual chip, or with no bus device at all (not
// where the machine has one of its own, nor the words for a machine off a
// board on a Raspberry Pi); and whether the probe scans the PCA9685's
// addresses.
enum class Where { VirtualChip, NoBus, NoBusOffABoard };

// The scan's transfers: a quick write (no byte) or a byte read alone.
struct Scan {
    std::set<unsigned> quick_writes, reads;
};
Scan scan_of(const std::vector<model::trace::Event> &events)
{
    Scan s;
    for (const model::trace::Event &e : events) {
        if (e.kind != model::trace::Kind::Transfer || e.messages.size() != 1)
            continue;
        const model::trace::Message &m = e.messages[0];
        if (!m.read && m.bytes.empty())
            s.quick_writes.insert(m.address);
        else if (m.read && m.bytes.size() == 1)
            s.reads.insert(m.address);
    }
    return s;
}

TEST(Probe, SaysWhatAnswersAndNeverWrites)
{
    const std::string dir = e2e::scratch_dir();
    using enum Where;
    const struct {
        const char *name;
        Where where;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        int exit_status;
        std::vector<std::string> says;
        bool scans = false;  // looks at every address a PCA9685 can have
    } cases[] = {
        {"a chip at power-on", VirtualChip, {}, {}, 0,
         {"a PCA9685 answers at 0x7f", "MODE1 0x11 SLEEP ALLCALL", "PRE_SCALE 30: 196.89 Hz",
          "outputs stopped: SLEEP set", "LED15 on    0 off 4096 full-off"}},
        {"a chip strapped to 0x40", VirtualChip, {{"VPCA9685_ADDRESS", "0x40"}}, {"--address", "0x40"}, 0,
         {"a PCA9685 answers at 0x40"}},
        {"the bus named, /dev/i2c-1", VirtualChip, {}, {"--bus", "1"}, 0,
         {"opened /dev/i2c-1, address 0x7f", "a PCA9685 answers at 0x7f", "MODE1 0x11"}},
        {"nothing at the address asked for", VirtualChip, {}, {"--address", "0x40"}, 1,
         {"nothing acknowledges at 0x40", "0x7f: a PCA9685, A0, A1, A2, A3, A4 and A5 bridged\n",
          "the PCA9685 answers at 0x7f, not at 0x40: to move it to 0x40, open A0, A1, A2, A3, A4 and A5"},
         true},
        {"no device on the bus", VirtualChip, {{"VPCA9685_NO_DEVICE", "1"}}, {}, 1,
         {"nothing acknowledges at 0x7f", "nothing answers at all", "VCC", "address jumpers",
          "/usr/sbin/i2cdetect -y -a 1"},
         true},
        // Where boards ship: all six jumpers open. The all-call address
        // answers as well, and is said to be the chip's.
        {"a chip at 0x40, the probe at 0x7f", VirtualChip, {{"VPCA9685_ADDRESS", "0x40"}}, {}, 1,
         {"nothing acknowledges at 0x7f", "looked at 0x40-0x7f", "  0x40: a PCA9685, no jumper bridged\n",
          "  0x70: the all-call address of the PCA9685 at 0x40\n",
          "the PCA9685 answers at 0x40, not at 0x7f: to move it to 0x7f, bridge A0, A1, A2, A3, A4 and A5",
          "pca9685-probe --address 0x40"},
         true},
        // SUB1-SUB3 set in MODE1 (by the i2cset before it): each sub-address
        // answers and is named for the chip.
        {"a chip at 0x41 with its sub-addresses on", VirtualChip,
         {{"VPCA9685_ADDRESS", "0x41"}, {"VPCA9685_STATE", dir + "/subs"}}, {}, 1,
         {"  0x41: a PCA9685, A0 bridged\n", "  0x71: sub-address 1 of the PCA9685 at 0x41\n",
          "  0x72: sub-address 2 of the PCA9685 at 0x41\n", "  0x74: sub-address 3 of the PCA9685 at 0x41\n",
          "bridge A1, A2, A3, A4 and A5"},
         true},
        {"only the all-call address answers", VirtualChip, {{"VPCA9685_ADDRESS", "0x70"}}, {}, 1,
         {"  0x70: a PCA9685, A4 and A5 bridged\n", "its pins select the all-call address", "bridge A0, A1, A2 and A3"}, true},
        // Three boards: each by its jumpers, and the all-call address of
        // all of them.
        {"three boards", VirtualChip, {{"VPCA9685_CHIPS", "0x40 0x41 0x7f"}}, {}, 0,
         {"a PCA9685 answers at 0x7f", "each board by its jumpers", "  0x40: a PCA9685, no jumper bridged\n",
          "  0x41: a PCA9685, A0 bridged\n",
          "  0x70: the all-call address of the PCA9685s at 0x40, 0x41 and 0x7f: a write there reaches them all\n",
          "  0x7f: a PCA9685, A0, A1, A2, A3, A4 and A5 bridged\n"},
         true},
        // Two boards jumpered alike, kept at PRE_SCALE 4 and 3: their AND
        // reads 0, which no chip holds.
        {"two boards jumpered alike", VirtualChip,
         {{"VPCA9685_CHIPS", "0x40 0x40,clash"}, {"VPCA9685_STATE", dir + "/clash"}}, {"--address", "0x40"}, 0,
         {"a PCA9685 answers at 0x40", "PRE_SCALE 0:",
          "  0x40: two PCA9685s or more, jumpered alike (no jumper bridged): PRE_SCALE reads 0"},
         true},
        {"the address held by a kernel driver", VirtualChip, {{"VPCA9685_BUSY", "1"}}, {}, 1,
         {"address 0x7f on /dev/i2c-1 is held by a kernel driver (i2cdetect shows UU there)", "pca9685-pwm",
          "dtoverlay=i2c-pwm-pca9685a"}},
        {"no bus device", NoBus, {}, {}, 1, {"no bus device: /dev/i2c-1 (nor /dev/i2c-0) does not exist"}},
        {"no bus device, off a board", NoBusOffABoard, {}, {}, 1,
         {"not a Raspberry Pi", "pca9685-virtual -- ", "pca9685-probe\n"}},
        {"a named bus that is not there", NoBus, {}, {"--bus", "7"}, 1, {"no bus device: /dev/i2c-7 does not exist"}},
        {"an address no PCA9685 has", NoBus, {}, {"--address", "0x80"}, 2, {"--address 0x80"}},
        {"a bus that is no number", NoBus, {}, {"--bus", "one"}, 2, {"usage: pca9685-probe"}},
        {"help", NoBus, {}, {"--help"}, 0, {"usage: pca9685-probe", "never writes"}},
    };
    // The chip the sub-addresses case finds, kept in a file: MODE1 SLEEP,
    // SUB1-SUB3 and ALLCALL.
    model::Bus subs(100000, {}, {}, 0x41);
    ASSERT_EQ(subs.write_byte_data(0x41, 0x00, 0x1F), 0);
    const std::vector<std::uint8_t> state = model::encode_state(subs);
    write_file(dir + "/subs", std::string(state.begin(), state.end()));
    model::Bus twins({{.address = 0x40}, {.address = 0x40, .clash = true}}, 100000, {});
    model::Bus::Image kept = twins.image();
    kept.chips[0].regs[0xFE] = 4;
    kept.chips[1].regs[0xFE] = 3;
    twins.restore(kept);
    const std::vector<std::uint8_t> clash = model::encode_state(twins);
    write_file(dir + "/clash", std::string(clash.begin(), clash.end()));
    const bool raspberry_pi = e2e::read_file("/proc/device-tree/model").find("Raspberry Pi") != std::string::npos;
    const bool real_bus = access("/dev/i2c-1", F_OK) == 0 || access("/dev/i2c-0", F_OK) == 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.where != VirtualChip && real_bus)
            continue;  // a real bus here: what answers is not ours to say
        if (c.where == NoBusOffABoard && raspberry_pi)
            continue;
        std::remove((dir + "/trace").c_str());
        auto env = c.env;
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        env.emplace("VPCA9685_SUMMARY", "");
        const Outcome r = e2e::run(target(), {.virtual_controller = c.where == VirtualChip, .env = env,
                                              .tool = "pca9685-probe", .args = c.args, .timeout_s = 10});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        for (const std::string &s : c.says)
            EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "wants: " << s << "\n" << r.out << r.err;
        if (c.where != VirtualChip)
            continue;
        // Register reads, and a scan's quick writes and byte reads: no
        // message writes more than the register pointer.
        const auto events = trace_events(e2e::read_file(dir + "/trace"));
        EXPECT_EQ(events.empty(), c.env.count("VPCA9685_BUSY") == 1) << "a held address takes no transfer";
        for (const model::trace::Event &e : events)
            for (const model::trace::Message &m : e.messages)
                EXPECT_TRUE(m.read || m.bytes.size() <= 1) << "the probe wrote: " << model::trace::event_line(e);
        if (!c.scans)
            continue;
        // As i2cdetect scans: a byte read where a quick write can lock an
        // EEPROM (0x30-0x37, 0x50-0x5f), a quick write elsewhere; every
        // address 0x40-0x7f once.
        const Scan scan = scan_of(events);
        std::set<unsigned> all = scan.quick_writes, reads;
        all.insert(scan.reads.begin(), scan.reads.end());
        for (unsigned a = 0x50; a <= 0x5F; ++a)
            reads.insert(a);
        EXPECT_EQ(scan.reads, reads) << "byte reads only at 0x50-0x5f";
        for (unsigned a : scan.quick_writes)
            EXPECT_TRUE(a < 0x50 || a > 0x5F) << "a quick write to " << std::hex << a;
        EXPECT_EQ(all.size(), 64u);
        EXPECT_EQ(*all.begin(), 0x40u);
        EXPECT_EQ(*all.rbegin(), 0x7Fu);
    }
}

// The probe's advice off a board, typed as it is printed from where the
// user ran the probe (a tree run.sh built, with no PATH to it, or /usr/bin),
// runs the probe on the virtual chip.
TEST(Probe, ItsAdviceRunsAsTyped)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the tree's pca9685-virtual is a program of the tree's architecture";
    if (access("/dev/i2c-1", F_OK) == 0 || access("/dev/i2c-0", F_OK) == 0 ||
        e2e::read_file("/proc/device-tree/model").find("Raspberry Pi") != std::string::npos)
        GTEST_SKIP() << "the advice is for a machine without a bus, off a board";
    const std::string dir = e2e::scratch_dir();
    const std::string tree = target().prefix;
    const std::size_t slash = tree.rfind('/');
    const std::string parent = tree.substr(0, slash), name = tree.substr(slash + 1);
    const Outcome said = e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                             .args = {"-c", "cd '" + parent + "' && " + name + "/bin/pca9685-probe"},
                                             .command = "/bin/sh"});
    // The advice is a line of its own, indented.
    const std::size_t at = said.out.find("pca9685-virtual -- ");
    ASSERT_NE(at, std::string::npos) << said.out << said.err;
    const std::size_t begin = said.out.find_first_not_of(' ', said.out.rfind('\n', at) + 1);
    const std::string advice = said.out.substr(begin, said.out.find('\n', at) - begin);
    SCOPED_TRACE(advice);
    const Outcome followed = e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                                 .args = {"-c", "cd '" + parent + "' && " + advice},
                                                 .command = "/bin/sh", .timeout_s = 10});
    EXPECT_EQ(followed.exit_status, 0) << followed.err;
    EXPECT_NE(followed.out.find("a PCA9685 answers at 0x7f"), std::string::npos) << followed.out << followed.err;
}

}  // namespace
