// The state file: one chip for several programs of a command and after
// them, what a killed exerciser left, and files refused whole.
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "fixture.h"
#include "model/replay.h"
#include "model/state_file.h"

namespace {

using namespace e2e;

TEST(StateFile, OneChipForSeveralProgramsAndAfterThem)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the tree's pca9685-virtual and the machine's i2c-tools are of two architectures";
    const std::string dir = e2e::scratch_dir(), chip = dir + "/chip";
    const std::map<std::string, std::string> env = wrapper_env();
    const auto on_chip = [&](const std::string &file, std::vector<std::string> args) {
        args.insert(args.begin(), {"--state", file, "--summary", ""});
        return e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-virtual", .args = args});
    };
    // Two processes of one command, one after the other, on one chip, and
    // in one trace: the chip as the command found it, then each transfer.
    const Outcome both = on_chip(chip, {"--trace", dir + "/both", "--", "/bin/sh", "-c",
                                        "/usr/sbin/i2cset -y -a 1 0x7f 0x06 0x55 && /usr/sbin/i2cget -y -a 1 0x7f 0x06"});
    EXPECT_EQ(both.out, "0x55\n") << both.err;
    namespace trace = model::trace;
    using R = trace::Result;
    const std::string both_trace = e2e::read_file(dir + "/both");
    EXPECT_NE(both_trace.find(" run="), std::string::npos) << both_trace;
    const auto events = trace_events(both_trace);
    ASSERT_EQ(events.size(), 3u) << both_trace;
    EXPECT_EQ(events[0].kind, trace::Kind::Chip);
    EXPECT_EQ(events[0].chip.regs[0x00], 0x11) << "a new file: the power-on state";
    EXPECT_EQ(events[1], trace::transfer(287700, R::Ok, {{.address = 0x7F, .bytes = {0x06, 0x55}}}));
    // One clock for the command: the bus idled while the shell started
    // i2cget, as a board's would.
    trace::Event read = events[2];
    EXPECT_GE(read.at, 287700 + 391400);
    read.at = 287700 + 391400;
    EXPECT_EQ(read, trace::transfer(287700 + 391400, R::Ok,
                                    {{.address = 0x7F, .bytes = {0x06}}, {.address = 0x7F, .read = true, .bytes = {0x55}}}));
    // The exerciser killed after start-up and ten updates of LED6 (675 to
    // 684): a later command finds what it left.
    const Outcome killed = on_chip(chip, {"--unpaced", "--stop-after", std::to_string(startup_transfers() + 40),
                                          "--stop-signal", "9", "--no-view"});
    EXPECT_EQ(killed.signal, SIGKILL);
    const struct {
        const char *reg, *value;
    } left[] = {{"0x00", "0x21\n"}, {"0x20", "0xac\n"}, {"0x21", "0x02\n"},
                // LED0_ON_L: what i2cset wrote; the exerciser had not reached LED0.
                {"0x06", "0x55\n"}};
    for (const auto &l : left) {
        SCOPED_TRACE(l.reg);
        EXPECT_EQ(on_chip(chip, {"--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", l.reg}).out, l.value);
    }
    // A later command's trace begins anew, with the chip as it was left:
    // replayed, LED6 runs at 684 of 4096.
    EXPECT_EQ(on_chip(chip, {"--trace", dir + "/later", "--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"}).out,
              "0x21\n");
    const std::string later = e2e::read_file(dir + "/later");
    std::FILE *in = fmemopen(const_cast<char *>(later.data()), later.size(), "r");
    trace::Reader reader(in);
    model::Replay::Listener quiet;
    model::Replay replay(reader.header(), quiet);
    trace::Event e;
    while (reader.next(e))
        replay.step(e);
    std::fclose(in);
    EXPECT_EQ(replay.device().channel(6).high_counts, 684u);
    EXPECT_EQ(replay.device().outputs(e.at), model::Outputs::Running);
    // A file that is not a chip's is refused whole, before the command runs.
    const std::string good = e2e::read_file(chip);
    // A register changed in both copies of the chip the file keeps.
    std::string damaged = good;
    for (std::size_t slot = 0; slot < 2; ++slot)
        damaged[model::state_layout::SLOTS + slot * model::state_layout::slot_size(1) + model::state_layout::SLOT_HEAD + 24 + 0x10] ^= 0x7f;
    const struct {
        const char *name;
        std::string bytes;
        const char *says;
    } refused[] = {
        {"of the wrong size", good.substr(0, 100), "of the wrong size"},
        {"another file", "X" + good.substr(1), "not a virtual PCA9685 state file"},
        {"damaged", damaged, "damaged"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        write_file(dir + "/bad", r.bytes);
        const Outcome o = on_chip(dir + "/bad", {"--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"});
        EXPECT_EQ(o.exit_status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
    }
}

}  // namespace
