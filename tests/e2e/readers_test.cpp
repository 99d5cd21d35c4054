// What the plot and the export share as readers of a file: a trace through
// a pipe reads as the file does; a replaced output keeps its mode, and a
// signal leaves no temporary file.
#include <csignal>
#include <cstdio>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

TEST(Readers, ATraceThroughAPipeReadsAsTheFileDoes)
{
    // The plot and the export of a trace given through a FIFO (as
    // `<(cat trace)` or /dev/stdin give one) are those of the file.
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", "200"}});
    write_file(dir + "/trace", run.trace);
    const struct {
        const char *tool, *out;
        std::vector<std::string> more;
    } readers[] = {{"pca9685-plot", "svg", {}}, {"pca9685-vcd", "vcd", {"--bus"}}};
    for (const auto &c : readers) {
        SCOPED_TRACE(c.tool);
        const auto output = [&](const std::string &in, const std::string &name) {
            std::vector<std::string> args = {in, dir + "/" + name + "." + c.out};
            args.insert(args.end(), c.more.begin(), c.more.end());
            const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = c.tool, .args = args});
            EXPECT_EQ(r.exit_status, 0) << r.err;
            return e2e::read_file(dir + "/" + name + "." + c.out);
        };
        const std::string fifo = dir + "/fifo";
        std::remove(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { write_file(fifo, run.trace); });
        const std::string piped = output(fifo, "piped");
        writer.join();
        EXPECT_EQ(piped, output(dir + "/trace", "from-file"));
        EXPECT_FALSE(piped.empty());
    }
}

TEST(Readers, AReplacedOutputKeepsItsModeAndASignalLeavesNoTemporaryFile)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the export is started and signalled directly, natively";
    const std::string dir = e2e::scratch_dir();
    const Result run = run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(startup_transfers() + pass_transfers())}});
    write_file(dir + "/trace", run.trace);
    // An output of the owner's alone stays so when it is replaced.
    write_file(dir + "/plot.svg", "old");
    ASSERT_EQ(chmod((dir + "/plot.svg").c_str(), 0600), 0);
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot",
                                          .args = {dir + "/trace", dir + "/plot.svg"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat((dir + "/plot.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // SIGTERM while the export writes its temporary file: nothing is left.
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string vcd = target().prefix + "/bin/pca9685-vcd";
        execl(vcd.c_str(), vcd.c_str(), (dir + "/trace").c_str(), (dir + "/out.vcd").c_str(), nullptr);
        _exit(127);
    }
    const auto temporaries = [&] {
        std::size_t n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                n += std::string(e->d_name).find(".tmp") != std::string::npos;
            closedir(d);
        }
        return n;
    };
    for (int i = 0; i < 5000 && temporaries() == 0; ++i)
        usleep(1000);
    ASSERT_GT(temporaries(), 0u) << "the export's temporary file";
    kill(pid, SIGTERM);
    const int status = e2e::wait_for(pid, 20, "pca9685-vcd after SIGTERM");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(access((dir + "/out.vcd").c_str(), F_OK), -1);
}

}  // namespace
