// The layer that stands in for the kernel, call by call, against what a
// Raspberry Pi's kernel answers (i2c-dev over i2c-bcm2835, the I2C core's
// SMBus emulation, the VFS): programs of the test's own and of the
// machine's (Python) on the installed virtual chip, every result named.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "model/trace.h"

namespace {

using e2e::Outcome;

struct Ran {
    Outcome outcome;
    std::string trace, summary;
};

// A command on the virtual chip, unpaced unless asked, traced and summed
// up in `dir`.
Ran on_chip(const std::string &dir, const std::string &command, std::vector<std::string> args, bool paced = false)
{
    Ran r;
    r.outcome = e2e::run(e2e::target(), {.env = {{"VPCA9685_SUMMARY", dir + "/summary"},
                                              {"VPCA9685_TRACE", dir + "/trace"},
                                              {"VPCA9685_PACED", paced ? "1" : "0"}},
                                      .args = std::move(args), .command = command});
    r.trace = e2e::read_file(dir + "/trace");
    r.summary = e2e::read_file(dir + "/summary");
    return r;
}

Ran calls(const std::string &dir, const std::string &which, bool paced = false)
{
    return on_chip(dir, KERNEL_CALLS, {which, dir}, paced);
}

// The node's mode where Debian's i2c-tools made the group i2c, else
// devtmpfs's own.
std::string node_mode() { return getgrnam("i2c") ? "0660" : "0600"; }

// SMBus PEC, from the SMBus specification: CRC-8, x^8 + x^2 + x + 1.
unsigned crc8(std::vector<unsigned> bytes)
{
    unsigned crc = 0;
    for (unsigned b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1) & 0xFF;
    }
    return crc;
}

std::string hex(unsigned b)
{
    char s[3];
    std::snprintf(s, sizeof s, "%02x", b);
    return s;
}

// What the trace readers say of a trace: "" when it reads to its end.
std::string reading(const std::string &trace)
{
    std::FILE *in = fmemopen(const_cast<char *>(trace.data()), trace.size(), "r");
    std::string said;
    try {
        model::trace::Reader reader(in);
        model::trace::Event e;
        while (reader.next(e)) {
        }
    } catch (const std::exception &e) {
        said = e.what();
    }
    std::fclose(in);
    return said;
}

// The bus times of the trace's transfers, in order, with the lines.
std::vector<std::pair<long long, std::string>> transfers_of(const std::string &trace)
{
    std::vector<std::pair<long long, std::string>> out;
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find('\n', at);
        const std::string line = trace.substr(at, end - at);
        if (line.find(" I ") != std::string::npos)
            out.emplace_back(std::atoll(line.c_str()), line);
        at = end == std::string::npos ? trace.size() : end + 1;
    }
    return out;
}

TEST(Kernel, EveryCallAnswersAsOnARaspberryPi)
{
    const std::string mode = node_mode();
    const unsigned pec = crc8({0x7F << 1, 0x06, 0x55});
    const struct {
        const char *which;
        std::vector<std::string> says;     // lines on its standard output
        std::vector<std::string> on_wire;  // in the trace
        // The bus time from the third-last transfer to the second-last (the
        // write that clears SLEEP, then RESTART) at least this long.
        long long restart_after_ns = 0;
        std::string summary_says;
        bool paced = false;  // at the bus's pace, as a board runs
    } cases[] = {
        // A number the kernel hands out again is an ordinary file, however
        // the bus's descriptor was closed.
        {"descriptors",
         {"raw-close same-number yes write 6 size 6", "close-range same-number yes write 6 size 6",
          "fclose-fdopen same-number yes write 6 size 6", "reopened-led0-on-l 00"}},
        // i2c-dev ignores the position; readv and writev make a transfer a
        // segment (do_loop_readv_writev), which refuses RWF_* flags; no llseek.
        {"positioned",
         {"pwrite ok", "pread ok", "pread-mode1 11", "writev 3", "readv 1", "readv-led0-on-l 55",
          "preadv2-nowait EOPNOTSUPP", "lseek ESPIPE"}},
        {"paths",
         {"/dev/./i2c-1 ok", "//dev//i2c-1 ok", "/dev/../dev/i2c-1 ok", "link ok", "dev-link/i2c-1 ok",
          "openat-dev ok", "fopen ok", "fileno-slave ok", "fwrite ok", "fread ok", "fread-mode1 11", "stat ok",
          "stat-is chr 89:1 " + mode + " uid 0", "lstat-link-is link", "stat-link-is chr 89:1 " + mode + " uid 0",
          "fstat-is chr 89:1 " + mode + " uid 0", "access-rw ok", "access-x EACCES", "stat-missing ENOENT",
          // A new open file has no address yet: 00, the general call, which
          // nothing answers for a read.
          "reopen-read EREMOTEIO", "dup-read ok", "dup-shares-address ok"}},
        // copy_from_user and copy_to_user: the size's bytes, EFAULT past them.
        {"memory",
         {"byte-at-page-end ok", "byte-at-page-end-is 11", "word-at-page-end EFAULT", "funcs-bad EFAULT",
          "smbus-arg-bad EFAULT", "smbus-data-bad EFAULT", "rdwr-arg-bad EFAULT", "rdwr-msgs-bad EFAULT",
          "rdwr-buf-bad EFAULT", "read-bad EFAULT", "write-bad EFAULT"}},
        {"answers",
         {"funcs i2c+smbus-emul", "word-write ok", "word-led0-on-l 55", "word-led0-on-h 01", "word-read-is 0155",
          "pec-write ok", "pec-write-led0-on-l crc", "pec-read EBADMSG", "process-call ok", "block-write ok",
          "block-write-led0-on-l aa", "block-write-0 EINVAL", "i2c-block-33 EINVAL", "block-read-big-count EPROTO",
          "block-read-is 02 00 00", "nack EREMOTEIO", "read-not-last EOPNOTSUPP", "rdwr-none EINVAL",
          "rdwr-null EINVAL", "retries-big EINVAL", "timeout-big EINVAL", "fioclex ok", "cloexec set",
          "fionbio ok", "unknown ENOTTY", "ten-bit-slave ok", "ten-bit-read 01", "write-read-only EBADF",
          "o-cloexec set"},
         // On the wire as the SMBus layer makes them over plain I2C: the
         // PEC byte after the data, the process call's write and read, the
         // block write's count, the block read's count byte alone, and a
         // 10-bit address in the adapter's 7-bit register.
         {" w7f 06 55 " + hex(pec) + "\n", " I ok 7 w7f 06 34 12 r7f ", " I ok 4 w7f 06 01 aa\n",
          " I ok 4 w7f 06 r7f 02\n", " I ok 4 w7f 00 r7f 01\n"}},
        // RESTART after the oscillator's 500 us, waited for without a sleep.
        {"select", {"restart-mode1 01"}, {}, 5000000},
        {"busy", {"restart-mode1 01"}, {}, 60000000},
        {"handler-writes", {"ticks 2000"}},
        {"long-sleeps", {"after-long-sleeps 11"}, {}, 0, "bus time"},
        {"threads", {"threads done"}},
        // i2c-dev's bounds, taken at their edge (8192 bytes, 42 messages:
        // I2C_RDWR's own), a read's copy back after the transfer (the read
        // is on the wire), read() on a write-only open (the VFS: EBADF), and
        // the node that exists for O_EXCL.
        {"limits",
         {"rdwr-8192-bytes ok", "rdwr-8193-bytes EINVAL", "rdwr-42-messages ok", "rdwr-43-messages EINVAL",
          "rdwr-read-into-read-only EFAULT", "read-into-read-only EFAULT", "read-write-only EBADF",
          "open-excl EEXIST"}},
        // The I2C core's PEC over the read address with its R/W bit, and
        // none on an I2C block write (i2c_smbus_xfer_emulated).
        {"pec", {"pec-read-right-crc 01", "pec-i2c-block-write ok"}, {" I ok 5 w7f 0a 11 22 33\n"}},
        {"own-handlers", {"handler-kept yes", "own-handler-ran yes", "after-own-handler 33"}},
        // The VFS on a character device with i2c-dev's file_operations: the
        // access mode kept, no mmap, fsync, fallocate or splice, no xattr,
        // and the node's name for its descriptors; an own file untouched.
        {"vfs",
         {"getfl-rdonly rdonly", "getfl-wronly wronly", "getfl-rdwr rdwr", "mmap ENODEV",
          "readlink-proc /dev/i2c-1", "readlink-dev-fd /dev/i2c-1", "realpath /dev/i2c-1",
          "canonicalize /dev/i2c-1", "ftruncate EINVAL", "fsync EINVAL", "fdatasync EINVAL", "fallocate ENODEV",
          "fallocate-read-only EBADF", "posix-fallocate ENODEV", "sendfile EINVAL", "splice EINVAL",
          "copy-file-range EINVAL", "lgetxattr ENODATA", "getxattr ENODATA", "fgetxattr ENODATA",
          "own-fallocate ok", "own-fsync ok", "own-ftruncate ok", "own-mmap ok", "own-readlink its path"}},
        // The program's descriptors are its own: a daemon that closes every
        // one from 3 and opens its log gets 3, and nothing of the chip's
        // lands there; a limit on descriptors leaves it as many opens of the
        // node as on a board.
        {"daemon-fds", {"log-fd 3", "after-daemon-led0-on-l 22", "log-size 5"}, {" w7f 06 11\n", " w7f 06 22\n"}},
        {"nofile", {"opens-at-6 3 EMFILE", "opens-at-1024 1021 EMFILE"}},
        // Its signals are its own: a signal cuts a sleep short with the time
        // left; a transfer is uninterruptible, and a handler's own succeeds.
        {"signal-sleeps",
         {"sleep-left 4", "sleep-took-about-1s yes", "nanosleep EINTR", "nanosleep-left-about-1.7s yes",
          "after-sleeps-mode1 01"},
         {}, 0, "", true},
        {"handler-transfers", {"handler-failures 0", "program-failures 0"}},
        {"freopen", {"freopen-child ok", "freopen-node chr", "freopen-back back"}, {" I ok 2 w00 06\n"}},
        {"stdout-back", {"stdout-back ok"}, {" I ok 2 w00 06\n"}},
        {"passed", {"received-write ok", "received-slave ok", "received-read-mode1 11"}, {" I ok 2 w00 06\n"}},
        // An open file's address through a grandchild, a child whose
        // parent closed its copy, and SCM_RIGHTS from a child; a
        // receive-length read as long as its first byte said (i2c-bcm2835
        // reads no length); byte and word data at a page's end.
        {"lineage",
         {"inherited-reads 11\ninherited-reads 11", "received-set-reads 11", "recv-len ok",
          "byte-write-at-page-end ok", "byte-read-at-page-end ok", "word-write-at-page-end ok",
          "word-read-at-page-end ok"},
         {" I ok 4 w7f 06 r7f 11\n", " I ok 4 w7f 06 34 12\n"}},
        // One chip and one time order for every process of the command.
        {"processes",
         {"spawned-reads 11 22", "system-reads 11 22", "parent-reads-led2-on-l 33", "inherited-reads 11\ninherited-reads 11"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.which);
        const std::string dir = e2e::scratch_dir();
        const Ran r = calls(dir, c.which, c.paced);
        EXPECT_EQ(r.outcome.exit_status, 0) << r.outcome.err;
        for (const std::string &line : c.says)
            EXPECT_NE(r.outcome.out.find(line + "\n"), std::string::npos) << line << " in:\n" << r.outcome.out;
        // Every trace reads, and its time never goes backwards.
        EXPECT_EQ(reading(r.trace), "") << r.trace.substr(0, 2000);
        for (const std::string &line : c.on_wire)
            EXPECT_NE(r.trace.find(line), std::string::npos) << line << " in:\n" << r.trace;
        if (c.restart_after_ns) {
            const auto t = transfers_of(r.trace);
            ASSERT_GE(t.size(), 3u);
            EXPECT_GE(t[t.size() - 2].first - t[t.size() - 3].first, c.restart_after_ns) << r.trace;
        }
        EXPECT_NE(r.summary.find(c.summary_says), std::string::npos) << r.summary;
    }
}

// The machine's own tools on the node, as on a board: ls -l through statx
// and lgetxattr, realpath through the C library's realpath, and a shell's
// redirection onto the bus, inherited as standard output and written by
// stdio (the general call's software reset, as a shell line sends it).
TEST(Kernel, TheMachinesToolsSeeTheNode)
{
    const struct {
        const char *command;
        std::vector<std::string> args;
        std::string says;
        std::string traced = "";
    } cases[] = {
        {"/bin/ls", {"-l", "/dev/i2c-1"}, "89, 1 "},
        {"/usr/bin/realpath", {"/dev/./i2c-1"}, "/dev/i2c-1\n"},
        {"/bin/sh", {"-c", "/usr/bin/printf '\\006' > /dev/i2c-1 && echo sent"}, "sent\n", " I ok 2 w00 06\n"},
        {"/bin/sh", {"-c", "/usr/bin/printf '\\006' | /bin/cat > /dev/i2c-1 && echo sent"}, "sent\n",
         " I ok 2 w00 06\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const std::string dir = e2e::scratch_dir();
        const Ran r = on_chip(dir, c.command, c.args);
        EXPECT_EQ(r.outcome.exit_status, 0) << r.outcome.err;
        EXPECT_NE(r.outcome.out.find(c.says), std::string::npos) << r.outcome.out << r.outcome.err;
        EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
    }
}

// A command of many processes is one bus with one chip, in one time order,
// as on a board: a shell's i2cset then i2cget, a shell's own descriptor on
// the node (bash's exec 3<>), a Python program that runs a subprocess, and
// the settings honoured in the shell's own process too.
TEST(Kernel, ACommandOfManyProcessesIsOneBus)
{
    const struct {
        const char *name;
        const char *command;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string says;
        std::vector<std::string> traced;  // in this order
        int exit_status = 0;
    } cases[] = {
        {"sh: i2cset, then i2cget", "/bin/sh",
         {"-c", "/usr/sbin/i2cset -y -a 1 0x7f 0x06 5 && /usr/sbin/i2cget -y -a 1 0x7f 0x06"}, {}, "0x05\n",
         {" I ok 3 w7f 06 05\n", " I ok 4 w7f 06 r7f 05\n"}},
        // A write at address 0 (no I2C_SLAVE yet) from bash's own printf,
        // through its redirection: the general call's software reset.
        {"bash: exec 3<>/dev/i2c-1", "/bin/bash", {"-c", "exec 3<>/dev/i2c-1 && printf '\\006' >&3 && echo sent"},
         {}, "sent\n", {" I ok 2 w00 06\n"}},
        {"bash's own process honours the settings", "/bin/bash", {"-c", "exec 3<>/dev/i2c-1 || echo refused"},
         {{"VPCA9685_FAIL_OPEN", "1"}}, "refused\n", {}},
        {"python3: smbus2, then a subprocess, then smbus2", "/usr/bin/python3",
         {"-c", "import smbus2, subprocess\n"
                "b = smbus2.SMBus(1)\n"
                "b.write_byte_data(0x7f, 0x06, 0x21)\n"
                "subprocess.run(['/usr/sbin/i2cget', '-y', '-a', '1', '0x7f', '0x06'], check=True)\n"
                "b.write_byte_data(0x7f, 0x07, 0x01)\n"},
         {}, "0x21\n", {" I ok 3 w7f 06 21\n", " I ok 4 w7f 06 r7f 21\n", " I ok 3 w7f 07 01\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = e2e::scratch_dir();
        std::map<std::string, std::string> env = c.env;
        env.insert({{"VPCA9685_TRACE", dir + "/trace"}, {"VPCA9685_SUMMARY", ""}, {"VPCA9685_PACED", "0"}});
        const Outcome o = e2e::run(e2e::target(), {.env = env, .args = c.args, .command = c.command});
        EXPECT_EQ(o.exit_status, c.exit_status) << o.err;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out << o.err;
        const std::string trace = e2e::read_file(dir + "/trace");
        if (!c.traced.empty()) {
            EXPECT_EQ(reading(trace), "") << trace;
        }
        std::size_t at = 0;
        for (const std::string &line : c.traced) {
            at = trace.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << " in order in:\n" << trace;
        }
    }
}

// A process that finds the shim without the supervisor (the preload set by
// hand, or a supervisor that has ended) says so once and has no node.
TEST(Kernel, WithoutTheSupervisorThereIsNoNode)
{
    const std::string preload =
        (e2e::target().preload_first.empty() ? "" : e2e::target().preload_first + ":") + e2e::target().controller();
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"no variable", {}, "not started by pca9685-virtual"},
        {"a stale one", {{"VPCA9685_BUS_MEMORY", "/proc/1/fd/999"}}, "cannot be had"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = c.env;
        env["LD_PRELOAD"] = preload;
        const Outcome o = e2e::run(e2e::target(), {.virtual_controller = false, .env = env,
                                                   .args = {"-c", "test -e /dev/i2c-1 || echo absent"},
                                                   .command = "/bin/sh"});
        EXPECT_EQ(o.out, "absent\n");
        EXPECT_EQ(e2e::count(o.err, "virtual PCA9685: "), 1u) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

// Ctrl-C at a real terminal under a Python servo program: Python's own
// SIGINT handler, set as the interpreter starts, is the one that runs, so
// KeyboardInterrupt is raised and the program's finally switches every
// output off on the chip before the process dies of the signal.
TEST(Kernel, PythonsKeyboardInterruptAndItsCleanUpReachTheChip)
{
    const std::string dir = e2e::scratch_dir();
    e2e::Terminal term;
    ASSERT_GE(term.master, 0);
    const e2e::Options o{.env = {{"VPCA9685_TRACE", dir + "/trace"}, {"VPCA9685_SUMMARY", ""}},
                         .args = {std::string(SOURCE_DIR) + "/examples/servos.py", "--sweeps", "1000"},
                         .command = "/usr/bin/python3"};
    const pid_t pid = e2e::start_on_terminal(e2e::target(), o, term.slave);
    // Paced, a step of the sweep every 40 ms: a second of them, then Ctrl-C
    // (the trace is written in blocks, so the steps show only at the end).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(write(term.master, "\x03", 1), 1);
    term.drain(10000);
    const int status = e2e::wait_for(pid, 10, "the Python program after Ctrl-C");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_NE(term.screen.find("KeyboardInterrupt"), std::string::npos) << term.screen;
    const std::string trace = e2e::read_file(dir + "/trace");
    const std::size_t off = trace.find(" I ok 3 w7f fd 10\n");
    ASSERT_NE(off, std::string::npos) << "every output switched off: " << trace.substr(trace.size() - 300);
    EXPECT_NE(trace.find(" I ok 3 w7f 00 30\n", off), std::string::npos) << "then the oscillator";
    EXPECT_GE(e2e::count(trace.substr(0, off), " I ok 6 w7f "), 8u) << "steps of the sweep before Ctrl-C";
}

TEST(Kernel, AForkedChildAndAnEndBy_exitLoseNoLineAndWriteNoneTwice)
{
    const std::string dir = e2e::scratch_dir();
    const Ran r = calls(dir, "forks");
    EXPECT_EQ(r.outcome.exit_status, 0) << r.outcome.err;
    EXPECT_EQ(e2e::count(r.trace, " w7f 06 11\n"), 1u) << r.trace;
    EXPECT_EQ(e2e::count(r.trace, " w7f 06 22\n"), 1u) << r.trace;
    EXPECT_NE(r.summary.find("bus time"), std::string::npos) << "the _exit wrote the summary: " << r.summary;
    EXPECT_EQ(reading(r.trace), "");
}

TEST(Kernel, ASignalEndsAProgramThatWaitsInPauseWhenItArrives)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = e2e::scratch_dir();
        const pid_t pid = fork();
        if (pid == 0) {
            const Ran r = calls(dir, "waiting");
            _exit(r.outcome.signal == sig ? 0 : 1);
        }
        const pid_t program = e2e::program_of(pid);
        ASSERT_GT(program, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(program, sig);
        const int status = e2e::wait_for(pid, 10, "the program in pause() after the signal");
        EXPECT_EQ(WEXITSTATUS(status), 0) << "it died of the signal";
        EXPECT_NE(e2e::read_file(dir + "/summary").find("bus time"), std::string::npos) << "summary written first";
    }
}

TEST(Kernel, APythonSignalHandlerThatWritesItsWakeupDescriptorNeverDeadlocks)
{
    const std::string dir = e2e::scratch_dir();
    const Ran r = on_chip(dir, "/usr/bin/python3", {std::string(SOURCE_DIR) + "/tests/i2c_dev_session.py", "wakeup"});
    EXPECT_EQ(r.outcome.exit_status, 0) << r.outcome.err;
    EXPECT_NE(r.outcome.out.find("wakeup done\n"), std::string::npos) << r.outcome.out;
}

// The exerciser linked with a stand-in for the real wiringPi, which ends
// the process with its own words when a set-up fails unless WIRINGPI_CODES
// is set: the program's own messages and exit statuses come out as with
// the project's bus library, and a value the user set is the library's.
TEST(WiringPi, TheRealLibrarysFailuresComeBackToTheProgram)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::map<std::string, std::string> env;
        int exit_status;
        const char *out, *codes;
    } cases[] = {
        {"no bus", {{"VPCA9685_FAIL_OPEN", "1"}}, 1, "init wiringPi error\ninit iic error!\n", "= 1"},
        {"no bus, and the user's WIRINGPI_CODES",
         {{"VPCA9685_FAIL_OPEN", "1"}, {"WIRINGPI_CODES", "yes"}}, 1, "init wiringPi error\ninit iic error!\n",
         "= yes"},
        // No GPIO, and the bus goes on: start-up and the first updates.
        {"on the virtual chip", {{"VPCA9685_STOP_AFTER", "22"}}, 0, "init wiringPi error\n", "= 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace("VPCA9685_SUMMARY", "");
        env.emplace("VPCA9685_TRACE", dir + "/trace");
        env.emplace("VPCA9685_PACED", "0");
        const Outcome o = e2e::run(e2e::target(), {.env = env, .command = EXERCISE_ON_WIRINGPI});
        EXPECT_EQ(o.exit_status, c.exit_status) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_NE(o.err.find(std::string("stand-in wiringPi: WIRINGPI_CODES ") + c.codes), std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("Unable to"), std::string::npos) << "the library ended the process: " << o.err;
    }
    EXPECT_EQ(e2e::count(e2e::read_file(dir + "/trace"), " I ok "), 22u) << "the bus went on without GPIO";

    // The same library under a program that does not set it: without
    // WIRINGPI_CODES the first failure ends the process in the library,
    // with its words; with it, both calls return -1.
    const Outcome bare = e2e::run(e2e::target(), {.env = {{"VPCA9685_SUMMARY", ""}, {"VPCA9685_FAIL_OPEN", "1"}},
                                               .command = WIRINGPI_CALLER});
    EXPECT_EQ(bare.exit_status, 1);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("wiringPiSetup: Unable to open /dev/mem or /dev/gpiomem"), std::string::npos) << bare.err;
    const Outcome codes =
        e2e::run(e2e::target(), {.env = {{"VPCA9685_SUMMARY", ""}, {"VPCA9685_FAIL_OPEN", "1"}, {"WIRINGPI_CODES", "1"}},
                              .command = WIRINGPI_CALLER});
    EXPECT_EQ(codes.exit_status, 0);
    EXPECT_EQ(codes.out, "wiringPiSetup -1\nwiringPiI2CSetup -1\n");
}

// The transfers of a trace, without their times.
std::vector<model::trace::Event> transfer_events(const std::string &text)
{
    std::vector<model::trace::Event> out;
    for (model::trace::Event &e : e2e::trace_events(text))
        if (e.kind == model::trace::Kind::Transfer) {
            e.at = 0;
            out.push_back(e);
        }
    return out;
}

// What the recorder wrote down against the chip's own trace, transfer for
// transfer. The Pi's adapter answers every NACK with EREMOTEIO, which the
// recorder can only write as a NACK of the first byte. `last_cut`: the stop
// point ended the process inside its last transfer.
void expect_recorded_as_traced(const std::string &recorded_trace, const std::string &chip_trace, bool last_cut)
{
    const auto recorded = transfer_events(recorded_trace);
    auto chip = transfer_events(chip_trace);
    ASSERT_FALSE(chip.empty());
    if (last_cut)
        chip.pop_back();
    for (auto &e : chip)
        if (e.result != model::trace::Result::Ok) {
            e.result = model::trace::Result::DataNack;
            e.wire = 1;
        }
    ASSERT_EQ(recorded.size(), chip.size()) << recorded_trace << "\nthe chip's:\n" << chip_trace;
    for (std::size_t i = 0; i < chip.size(); ++i)
        EXPECT_EQ(recorded[i], chip[i]) << "transfer " << i << ": recorded " << model::trace::event_line(recorded[i])
                                        << "the chip's " << model::trace::event_line(chip[i]);
}

std::string recorder_library() { return e2e::target().prefix + "/" + e2e::target().libdir + "/libvpca9685-record.so"; }

// The recorder in front of the virtual chip, which stands in for the kernel:
// what it writes down is the chip's own trace, transfer for transfer, for
// programs of every kind and every way a program reaches the bus: plain
// and positioned reads and writes, vectors, stdio, paths, dup and fcntl,
// numbers reused after a raw close, a daemon's closed descriptors, freopen,
// a descriptor passed over a socket, children, exec and a shell's
// redirection, and transfers from signal handlers.
TEST(Recorder, RecordsWhatTheBusCarriedTransferForTransfer)
{
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        std::string command;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool last_cut;
    } cases[] = {
        {"the exerciser's start-up and first updates", EXERCISE_ON_WIRINGPI, {}, {{"VPCA9685_STOP_AFTER", "40"}}, true},
        {"i2cdetect: quick writes, byte reads and NACKs", "/usr/sbin/i2cdetect", {"-y", "-a", "1"}, {}, false},
        // Several processes of one command on one chip: words and blocks.
        {"i2c-tools' words and blocks, in four processes", "/bin/sh",
         {"-c", "/usr/sbin/i2cset -y -a 1 0x7f 0x06 0x1234 w && /usr/sbin/i2cget -y -a 1 0x7f 0x06 w && "
                "/usr/sbin/i2cset -y -a 1 0x7f 0x0a 0x11 0x22 0x33 i && /usr/sbin/i2cget -y -a 1 0x7f 0x06 i"},
         {{"VPCA9685_STATE", dir + "/chip"}}, false},
        {"a shell's redirection, inherited over exec", "/bin/sh",
         {"-c", "/usr/bin/printf '\\006' > /dev/i2c-1 && /usr/bin/printf '\\006' | /bin/cat > /dev/i2c-1"}, {}, false},
        {"descriptors", KERNEL_CALLS, {"descriptors", dir}, {}, false},
        {"positioned", KERNEL_CALLS, {"positioned", dir}, {}, false},
        {"paths", KERNEL_CALLS, {"paths", dir}, {}, false},
        {"daemon-fds", KERNEL_CALLS, {"daemon-fds", dir}, {}, false},
        {"freopen", KERNEL_CALLS, {"freopen", dir}, {}, false},
        {"passed", KERNEL_CALLS, {"passed", dir}, {}, false},
        {"processes", KERNEL_CALLS, {"processes", dir}, {}, false},
        {"handler-transfers", KERNEL_CALLS, {"handler-transfers", dir}, {}, false},
        {"lineage", KERNEL_CALLS, {"lineage", dir}, {}, false},
        {"stdout-back", KERNEL_CALLS, {"stdout-back", dir}, {}, false},
        // Python's subprocess starts its child with vfork, which closes
        // descriptors in its parent's memory.
        {"python3: smbus2, a subprocess, smbus2", "/usr/bin/python3",
         {"-c", "import smbus2, subprocess\n"
                "b = smbus2.SMBus(1)\n"
                "b.write_byte_data(0x7f, 0x06, 0x21)\n"
                "subprocess.run(['/usr/sbin/i2cget', '-y', '-a', '1', '0x7f', '0x06'], check=True)\n"
                "b.write_byte_data(0x7f, 0x07, 0x01)\n"
                "b.read_byte_data(0x7f, 0x07)\n"},
         {}, false},
        // The process ends inside a transfer, and its atexit handler
        // closes the bus.
        {"a close at exit after the stop point", KERNEL_CALLS, {"exit-closes", dir},
         {{"VPCA9685_STOP_AFTER", "3"}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = dir + "/" + std::to_string(&c - cases);
        std::map<std::string, std::string> env = c.env;
        env.insert({{"VPCA9685_RECORD", run + ".recorded"}, {"VPCA9685_TRACE", run + ".chip"},
                    {"VPCA9685_SUMMARY", ""}, {"VPCA9685_PACED", "0"}});
        // The supervisor preloads the recorder ahead of the chip's shim.
        const Outcome o = e2e::run(e2e::target(),
                                   {.preload_ahead = recorder_library(), .env = env, .args = c.args, .command = c.command});
        EXPECT_EQ(o.exit_status, 0) << o.err;
        EXPECT_EQ(o.err.find("recorder"), std::string::npos) << o.err;
        expect_recorded_as_traced(e2e::read_file(run + ".recorded"), e2e::read_file(run + ".chip"), c.last_cut);
    }
}

// A recording that names the bus would put the trace onto the wire (its
// header a write to the general call) or, as root where there is no bus,
// make a regular file of the node's name: refused, before the command runs.
TEST(Recorder, RefusesATraceThatNamesTheBus)
{
    const char *const unused = "/dev/i2c-250";  // no machine has 251 buses
    ASSERT_NE(access(unused, F_OK), 0) << unused << " is there";
    for (const std::string &name : {std::string("/dev/./i2c-250"), std::string("/dev/../dev/i2c-250")}) {
        SCOPED_TRACE(name);
        const Outcome o = e2e::run(e2e::target(), {.virtual_controller = false,
                                                   .args = {"--record", "--trace", name, "--", "/bin/echo", "ran"},
                                                   .command = e2e::target().supervisor()});
        EXPECT_EQ(o.exit_status, 2);
        EXPECT_EQ(o.out, "") << "the command never ran";
        EXPECT_NE(o.err.find("VPCA9685_RECORD=" + name + ": names the bus"), std::string::npos) << o.err;
        EXPECT_NE(access(unused, F_OK), 0) << "a file made where the node would be";
        unlink(unused);
    }
}

}  // namespace
