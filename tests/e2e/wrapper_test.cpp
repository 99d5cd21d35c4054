// pca9685-virtual and the tools as a user runs them: the README's lines as
// another user, --help and --version, a command's output and the summary,
// the exerciser by default, every setting that must be refused, and outputs
// that cannot be written.
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "model/state_file.h"

namespace {

using namespace e2e;

// The README's lines for programs of one's own, as a user types them: a
// user's PATH on Debian has no /usr/sbin (i2c-tools) and none reaches a tree
// run.sh built, and the wrapper finds both.
TEST(Wrapper, TheReadmesI2cToolsLinesWorkForAUser)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the tree's pca9685-virtual and the machine's i2c-tools are of two architectures";
    // setpriv below changes user and group and clears the supplementary groups, which an ordinary
    // user may not do. Checking first skips the test before anything is copied.
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another user takes root";
    // Each command is looked up in the README's own text before it runs, so the document and the
    // test cannot drift apart.
    const std::string readme = e2e::read_file(std::string(SOURCE_DIR) + "/README.md");
    // The installed tree where another user reaches it (a build tree may
    // lie in a directory only its owner may enter).
    const std::string shared = e2e::scratch_dir() + "/out";
    // The trailing "/." copies what is inside the prefix rather than the prefix directory itself,
    // so the programs land in out/bin, the relative path the README's lines start with. The -a
    // keeps modes and links, so scripts and programs stay executable.
    const Outcome copied = e2e::run(target(), {.virtual_controller = false,
                                               .args = {"-a", target().prefix + "/.", shared},
                                               .command = "/bin/cp"});
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
    // Each line is paired with a fragment only a working chip produces: the start of i2cdetect's
    // last row, where the all-call address 0x70 answers, then MODE1 at power-on, 0x11 (SLEEP and
    // ALLCALL), then the probe's verdict.
    const struct {
        const char *line;
        const char *says;
    } lines[] = {
        {"out/bin/pca9685-virtual -- i2cdetect -y -a 1", "70: 70"},
        {"out/bin/pca9685-virtual -- i2cget -y -a 1 0x7f 0x00", "0x11\n"},
        {"out/bin/pca9685-virtual -- pca9685-probe", "a PCA9685 answers at 0x7f"},
    };
    for (const auto &l : lines) {
        SCOPED_TRACE(l.line);
        // The match is verbatim, spaces included. Rewording a command in the README means changing
        // the table above too, and a mismatch ends the whole test rather than this round only.
        ASSERT_NE(readme.find(l.line), std::string::npos) << "the README gives it";
        // Cutting at the last slash drops "/out" and leaves its parent, so from there
        // out/bin/pca9685-virtual resolves just as it does in the README.
        const std::string command = "cd '" + shared.substr(0, shared.rfind('/')) + "' && " + l.line;
        // setpriv becomes nobody first and only then starts the shell, so the wrapper and the
        // command it launches both run without root's groups or rights.
        const Outcome o = e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                              .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                       "/bin/sh", "-c", command},
                                              .command = "/usr/bin/setpriv"});
        EXPECT_EQ(o.exit_status, 0) << o.err;
        EXPECT_NE(o.out.find(l.says), std::string::npos) << o.out << o.err;
    }
}

// Every tool helps on standard output with status 0, and says its version.
TEST(Tools, HelpAndVersion)
{
    const struct {
        const char *tool;
        bool script;  // a shell script, the build machine's: not run under qemu
    } tools[] = {{"pca9685-plot", false},   {"pca9685-vcd", false},    {"pca9685-check", false},
                 {"pca9685-probe", false},  {"pca9685-virtual", true}, {"pca9685-exercise-virtual", true}};
    for (const auto &[tool, script] : tools) {
        SCOPED_TRACE(tool);
        if (script && !target().qemu.empty())
            continue;
        const Outcome help = e2e::run(target(), {.virtual_controller = false, .tool = tool, .args = {"--help"}});
        EXPECT_EQ(help.exit_status, 0);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "begins with" test: a usage text preceded by any other output gives npos and fails.
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + tool, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        const Outcome version = e2e::run(target(), {.virtual_controller = false, .tool = tool, .args = {"--version"}});
        EXPECT_EQ(version.exit_status, 0);
        // The whole output is compared, so a change of version has to be made here as well, and an
        // extra line would fail.
        EXPECT_EQ(version.out, std::string(tool) + " 1.0.0\n");
    }
}

// A command's own output, with the summary only when asked for, and then
// after all of it, in one pipe with standard error.
TEST(Wrapper, ACommandsOutputComesWholeAndTheSummaryOnlyWhenAskedForAfterIt)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the tree's pca9685-virtual and the machine's i2c-tools are of two architectures";
    const std::string wrapper = target().prefix + "/bin/pca9685-virtual";
    // The options are pasted directly behind the wrapper's path, so a caller passing any must
    // begin with a space. The 2>&1 covers the wrapper and what it starts, which keeps both streams
    // in the order they were written.
    const auto in_one_pipe = [&](const std::string &options) {
        return e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                   .args = {"-c", wrapper + options + " -- /usr/sbin/i2cdetect -y -a 1 2>&1"},
                                   .command = "/bin/sh"});
    };
    const Outcome plain = in_one_pipe("");
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("virtual PCA9685 at"), std::string::npos) << "no summary unless asked for";
    // The table's last cell is 7f, followed by a space and a newline. Anything printed after the
    // table would push these four characters away from the end.
    EXPECT_EQ(plain.out.substr(plain.out.size() - 4), "7f \n") << plain.out;
    const Outcome summed = in_one_pipe(" --summary -");
    // A text that is not found gives npos, the largest value. A missing table therefore fails the
    // "less than" comparison below, while a missing summary needs the assertion of its own before
    // its position is used to cut the output.
    const std::size_t table_end = summed.out.find("70: 70"), summary = summed.out.find("virtual PCA9685 at 0x7f");
    ASSERT_NE(summary, std::string::npos) << summed.out;
    EXPECT_LT(table_end, summary) << "the summary after the command's output:\n" << summed.out;
    // Both runs scan a chip in its power-on state, so the tables must agree byte for byte. Lost,
    // reordered or added output ahead of the summary shows up here.
    EXPECT_EQ(summed.out.substr(0, summary), plain.out) << "the command's output whole, before it";
}

// Each case hands its arguments to the wrapper and compares the exit status: 0 for a command that
// ran, 2 for an option or setting that was refused. The last part sets up the same ten-transaction
// run through environment variables instead of options.
TEST(Wrapper, RunsAnyCommandOnTheVirtualChipTheExerciserByDefault)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the tree's pca9685-virtual is a program of the tree's architecture";
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit_status;
        const char *says;  // on standard output, or in the summary
    } cases[] = {
        {"i2cget reads MODE1", {"--summary", "", "--", "/usr/sbin/i2cget", "-y", "-a", "1", "0x7f", "0x00"}, 0, "0x11\n"},
        {"i2cdetect finds the chip where --address puts it",
         {"--address", "0x40", "--summary", "", "--", "/usr/sbin/i2cdetect", "-y", "-a", "1"}, 0, "40: 40 --"},
        {"the exerciser by default",
         {"--unpaced", "--stop-after", "10", "--no-view", "--summary", dir + "/summary"}, 0, ": 10 transactions"},
        {"an option it does not know", {"--bogus"}, 2, ""},
        {"a setting the supervisor refuses", {"--address", "0x20", "--", "/bin/true"}, 2, ""},
    };
    // A sanitized controller needs its runtime preloaded first.
    std::map<std::string, std::string> env;
    if (!target().preload_first.empty())
        env["LD_PRELOAD"] = target().preload_first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one summary path. Without this removal, the ": 10 transactions" of an
        // earlier case could satisfy a later one.
        std::remove((dir + "/summary").c_str());
        const Outcome r =
            e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-virtual", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        // Joining standard output and the summary file lets one expected text serve commands that
        // print their result and the exerciser, whose result is in the summary.
        EXPECT_NE((r.out + e2e::read_file(dir + "/summary")).find(c.says), std::string::npos) << r.out << r.err;
    }
    // The exerciser's own wrapper keeps working.
    env.insert({{"VPCA9685_PACED", "0"}, {"VPCA9685_STOP_AFTER", "10"}, {"VPCA9685_SUMMARY", dir + "/summary"}});
    // The insert above leaves a preloaded runtime already in env in place. The loop's later rounds
    // removed the summary of its ten-transaction case, so the count found below comes from this
    // run.
    const Outcome old =
        e2e::run(target(), {.virtual_controller = false, .env = env, .tool = "pca9685-exercise-virtual"});
    EXPECT_EQ(old.exit_status, 0) << old.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find(": 10 transactions"), std::string::npos);
}

TEST(Settings, ASettingNotTakenExactlyStopsTheProcessBeforeTheProgramRuns)
{
    const std::string dir = e2e::scratch_dir();
    // Several values would pass if a parser wrapped or cut them: -4294567296 plus 2^32 is 400000,
    // a valid bus clock; 4294967305 is 2^32 + 9, which would become signal 9; 0xFF cut to seven
    // bits is 0x7f. Others sit one step outside a range, as 1000001 and 0x3f do. The doubled 0x41
    // has 0x40 between its two places, so comparing neighbours alone would miss it.
    const struct {
        const char *name;
        // Some cases give one file two names, through "/./" or a hard link, so comparing paths as
        // text is not enough to catch them.
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"a sign where none belongs", {{"VPCA9685_BUS_HZ", "-4294567296"}}, "VPCA9685_BUS_HZ=-4294567296: a whole number"},
        {"a bus clock past the chip's fast-mode plus", {{"VPCA9685_BUS_HZ", "1000001"}}, "1000 to 1000000"},
        {"a count with a sign", {{"VPCA9685_FAIL_EVERY", "-1"}}, "VPCA9685_FAIL_EVERY=-1"},
        {"not a number", {{"VPCA9685_STOP_AFTER", "abc"}}, "VPCA9685_STOP_AFTER=abc"},
        {"an address the pins cannot select", {{"VPCA9685_ADDRESS", "0x200"}}, "VPCA9685_ADDRESS=0x200: an address"},
        {"an address past 0x7f", {{"VPCA9685_ADDRESS", "0xFF"}}, "0x40 to 0x7f"},
        {"a signal number past its field", {{"VPCA9685_STOP_SIGNAL", "4294967305"}}, "VPCA9685_STOP_SIGNAL=4294967305"},
        {"a signal that stops, not ends", {{"VPCA9685_STOP_SIGNAL", "19"}}, "a signal that ends a process"},
        {"an oscillator of 0 Hz", {{"VPCA9685_OSC_HZ", "0"}}, "VPCA9685_OSC_HZ=0: a frequency in Hz above 0"},
        {"an oscillator that is not finite", {{"VPCA9685_OSC_HZ", "inf"}}, "VPCA9685_OSC_HZ=inf"},
        {"a flag that is not 0 or 1", {{"VPCA9685_FAIL_OPEN", "yes"}}, "VPCA9685_FAIL_OPEN=yes: 0 or 1"},
        {"the trace and the summary in one file",
         {{"VPCA9685_TRACE", dir + "/out"}, {"VPCA9685_SUMMARY", dir + "/./out"}},
         "VPCA9685_TRACE and VPCA9685_SUMMARY both name"},
        {"a summary hard-linked to the state file",
         {{"VPCA9685_STATE", dir + "/chip"}, {"VPCA9685_SUMMARY", dir + "/chip-link"}},
         "VPCA9685_SUMMARY and VPCA9685_STATE both name"},
        {"a summary on the bus", {{"VPCA9685_SUMMARY", "/dev/i2c-1"}}, "VPCA9685_SUMMARY=/dev/i2c-1: names the bus"},
        {"a trace on the bus by another name", {{"VPCA9685_TRACE", "/dev/./i2c-1"}}, "names the bus"},
        {"a chip at an address the pins cannot select", {{"VPCA9685_CHIPS", "0x40 0x3f"}}, "chip 0x3f: an address"},
        {"a chip given twice", {{"VPCA9685_CHIPS", "0x41 0x40 0x41"}}, "chip 0x41 is given twice"},
        {"a chip's oscillator past what the chip takes", {{"VPCA9685_CHIPS", "0x40,osc=60e6"}}, "chip 0x40: osc=60e6"},
        {"a chip's word unknown", {{"VPCA9685_CHIPS", "0x40,osc"}}, "\"osc\" is unknown or repeated"},
        {"a chip with no address", {{"VPCA9685_CHIPS", ",clash"}}, "no address"},
        {"the one chip's address and a bus of chips", {{"VPCA9685_CHIPS", "0x40"}, {"VPCA9685_ADDRESS", "0x41"}},
         "VPCA9685_ADDRESS and VPCA9685_CHIPS both say where the chips are"},
        {"a state file of another bus's chips", {{"VPCA9685_STATE", dir + "/one-chip"}, {"VPCA9685_CHIPS", "0x40 0x41"}},
         "holds the chips of another bus (at 0x7f; this bus has 0x40 0x41)"},
    };
    // A state file with a second name, and one of the one chip's.
    write_file(dir + "/chip", "");
    // A bus built without an address has its chip at 0x7f, the address the expected message names,
    // while the case asks for 0x40 and 0x41. The bytes are copied by iterator, so zero bytes in
    // the state survive the change to a string.
    const std::vector<std::uint8_t> one_chip = model::encode_state(model::Bus(100000, {}, {}));
    write_file(dir + "/one-chip", std::string(one_chip.begin(), one_chip.end()));
    // A hard link needs its target to exist, so this follows the writing of chip, and both must be
    // in place before the loop.
    ASSERT_EQ(link((dir + "/chip").c_str(), (dir + "/chip-link").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        // emplace adds a trace only where the case names none, so the cases about the trace keep
        // their own path.
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        // A setting wrongly accepted would start the exerciser, mostly with no VPCA9685_STOP_AFTER
        // to end it. The short limit keeps such a failure from holding up the suite.
        const Outcome r = e2e::run(target(), {.env = env, .timeout_s = 5});  // it should not start
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "") << "the program never ran";
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The outputs must not even be created, so the settings have to be checked before any file
        // is opened.
        EXPECT_EQ(access((dir + "/trace").c_str(), F_OK), -1) << "nothing written";
    }
    // chip and chip-link are one file, so a summary written through the link would show here too.
    EXPECT_EQ(e2e::read_file(dir + "/chip"), "") << "the state file untouched";
}

TEST(Outputs, AnOutputThatCannotBeWrittenIsNamedAndFailsTheRun)
{
    const std::string dir = e2e::scratch_dir();
    mkdir((dir + "/a-folder").c_str(), 0755);
    // /dev/full opens normally and refuses the data with ENOSPC, so that case fails while writing.
    // The folder and the missing directory already fail when the path is opened.
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"a trace on a full device", {{"VPCA9685_TRACE", "/dev/full"}},
         "cannot write the trace to /dev/full: No space left on device"},
        {"a summary that is a folder", {{"VPCA9685_SUMMARY", dir + "/a-folder"}}, "/a-folder: Is a directory"},
        {"a summary in a missing folder", {{"VPCA9685_SUMMARY", dir + "/missing/summary"}},
         "/missing/summary: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace("VPCA9685_PACED", "0");
        // A register write takes about 0.28 ms at 100 kHz, so 20000 transfers would need more than
        // 5 s of bus time; the run is unpaced to avoid waiting for it.
        env.emplace("VPCA9685_STOP_AFTER", "20000");
        env.emplace("VPCA9685_SUMMARY", dir + "/summary");
        const Outcome r = e2e::run(target(), {.env = env});
        // Status 1 sets a failed output apart from a refused setting, which exits with 2 before
        // the program starts.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// timeout inherits the preload and the settings, and it exits after the exerciser it waits for. A
// summary of its own would therefore replace the one holding the 1000 transactions.
TEST(Outputs, AWrapperThatInheritsThePreloadWritesNoSummary)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's timeout would run the machine's qemu-user, not the emulated program";
    const std::string dir = e2e::scratch_dir();
    const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_PACED", "0"},
                                                  {"VPCA9685_STOP_AFTER", "1000"},
                                                  {"VPCA9685_TRACE", dir + "/trace"},
                                                  {"VPCA9685_SUMMARY", dir + "/summary"}},
                                          .wrapper = {"/usr/bin/timeout", "60"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(e2e::read_file(dir + "/summary").find(": 1000 transactions"), std::string::npos)
        << "the exerciser's summary, not the wrapper's";
    // VPCA9685_STOP_AFTER counts register transfers only. The start-up delay is a trace entry too
    // but not a transfer, hence 1001 entries for 1000 transfers.
    EXPECT_EQ(e2e::trace_transactions(e2e::read_file(dir + "/trace")).size(), 1000u + 1) << "1000 and the delay";
}


}  // namespace
