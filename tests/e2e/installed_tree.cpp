#include "installed_tree.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "model/trace.h"

namespace e2e {

namespace {

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

bool Target::from_arguments(int &argc, char **argv, Target &t)
{
    const std::pair<const char *, std::string *> options[] = {
        {"--prefix=", &t.prefix},   {"--libdir=", &t.libdir},
        {"--qemu=", &t.qemu},       {"--sysroot=", &t.sysroot},
        {"--cpu=", &t.cpu},         {"--preload-first=", &t.preload_first},
        {"--supervisor=", &t.supervisor_path}};
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        bool taken = false;
        for (const auto &[name, value] : options) {
            if (std::strncmp(argv[i], name, std::strlen(name)) == 0) {
                *value = argv[i] + std::strlen(name);
                taken = true;
            }
        }
        if (!taken)
            argv[kept++] = argv[i];
    }
    argc = kept;
    return !t.prefix.empty() && !t.libdir.empty();
}

namespace {

std::vector<std::string> command(const Target &t, const std::string &binary, const std::string &preload)
{
    std::vector<std::string> argv;
    if (!t.qemu.empty()) {
        // LD_PRELOAD goes to the emulated program, not to qemu itself. The
        // core: the oldest board's that the build serves.
        argv = {t.qemu, "-cpu", t.cpu};
        // The sysroot's own libraries ahead of the machine's multiarch ones:
        // its dynamic loader works only with the C library it came with.
        if (!t.sysroot.empty())
            argv.insert(argv.end(), {"-L", t.sysroot, "-E", "LD_LIBRARY_PATH=" + t.sysroot + "/lib"});
        if (!preload.empty())
            argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
    }
    argv.push_back(binary);
    return argv;
}

std::vector<std::string> environment(const Target &t, const Options &o, bool preload_in_env)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // A program of the machine's own under a sanitized controller: its
    // leaks are not the shim's.
    const bool foreign = !o.command.empty() && !t.preload_first.empty();
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(keep); v && !(foreign && std::strcmp(keep, "ASAN_OPTIONS") == 0))
            env.push_back(std::string(keep) + "=" + v);
    if (foreign) {
        const char *v = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (v ? std::string(v) + ":" : "") + "detect_leaks=0");
    }
    // The supervisor preloads the shim after what is preloaded already.
    if (preload_in_env && !t.preload_first.empty())
        env.push_back("LD_PRELOAD=" + t.preload_first);
    for (const auto &[k, v] : o.env)
        env.push_back(k + "=" + v);
    return env;
}

}  // namespace

namespace {

// The program `o` runs: a command of the machine's, an installed tool, or
// the exerciser.
std::string binary_of(const Target &t, const Options &o)
{
    return !o.command.empty() ? o.command : o.tool.empty() ? t.program() : t.prefix + "/bin/" + o.tool;
}

// Forks and execs the target's binary as `o` asks; `plumb` gives the child
// its session and standard streams just before the exec.
template <typename Plumb>
pid_t launch(const Target &t, const Options &o, Plumb plumb)
{
    const std::string preload = o.virtual_controller ? t.controller() : "";
    const std::string binary = binary_of(t, o);
    std::vector<std::string> argv = command(t, binary, t.qemu.empty() ? "" : preload);
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // Under qemu-user the program preloads the tree's own shim (qemu's -E);
    // the machine's supervisor preloads none into qemu itself.
    if (o.virtual_controller)
        argv.insert(argv.begin(), {t.supervisor(), "--shim",
                                   t.qemu.empty() ? (o.preload_ahead.empty() ? "" : o.preload_ahead + ":") + preload : "",
                                   "--"});
    argv.insert(argv.begin(), o.wrapper.begin(), o.wrapper.end());
    std::vector<std::string> envv = environment(t, o, t.qemu.empty());
    std::vector<char *> argp = pointers(argv), envp = pointers(envv);

    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        plumb();
        // None of the test process's own descriptors goes on to the program.
        close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

Outcome run(const Target &t, const Options &o)
{
    const std::string dir = scratch_dir();
    const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    const pid_t pid = launch(t, o, [&] {
        setsid();
        const int devnull = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(err, 2);
    });
    std::string what = binary_of(t, o);
    for (const std::string &a : o.args)
        what += " " + a;
    const int status = wait_for(pid, o.timeout_s, what);
    Outcome r;
    r.exited = WIFEXITED(status);
    r.exit_status = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

int wait_for(pid_t pid, int seconds, const std::string &what)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done == -1 && errno != EINTR)
            throw std::runtime_error("waiting for " + what + ": " + std::strerror(errno));
        if (std::chrono::steady_clock::now() > deadline)
            break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    throw std::runtime_error(what + " had not ended after " + std::to_string(seconds) + " s: killed");
}

pid_t start_on_terminal(const Target &t, const Options &o, const std::string &terminal)
{
    return launch(t, o, [&] {
        // A session of its own, with the terminal as its controlling one.
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
    });
}

Job start_job_on_terminal(const Target &t, const Options &o, const std::string &terminal, bool foreground)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    Job job;
    job.shell = launch(t, o, [&] {
        // The shell: a session of its own on the terminal, with stty tostop.
        close(pipe_fds[0]);
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);
        termios modes{};
        tcgetattr(tty, &modes);
        modes.c_lflag |= TOSTOP;
        tcsetattr(tty, TCSANOW, &modes);
        const pid_t pid = fork();
        if (pid == 0) {
            // The job: a process group of its own, in front or behind.
            setpgid(0, 0);
            if (foreground) {
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(tty, getpid());
                signal(SIGTTOU, SIG_DFL);
            }
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            close(pipe_fds[1]);
            return;  // on to the exec
        }
        setpgid(pid, pid);
        if (write(pipe_fds[1], &pid, sizeof pid) != sizeof pid)
            _exit(126);
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    });
    close(pipe_fds[1]);
    const bool got = read(pipe_fds[0], &job.pid, sizeof job.pid) == sizeof job.pid;
    close(pipe_fds[0]);
    if (!got)
        throw std::runtime_error("the job did not start");
    return job;
}

char process_state(pid_t pid)
{
    // /proc/PID/stat: "pid (comm) S ...": the state follows the last ')'.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

pid_t child_of(pid_t parent)
{
    const std::string p = std::to_string(parent);
    return std::atoi(read_file("/proc/" + p + "/task/" + p + "/children").c_str());
}

pid_t program_of(pid_t runner)
{
    for (int i = 0; i < 500; ++i) {
        if (const pid_t supervisor = child_of(runner))
            if (const pid_t program = child_of(supervisor))
                return program;
        usleep(10000);
    }
    return 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// The test process's temporary directory: made on first use, removed with
// all in it when the process that made it ends.
struct ScratchRoot {
    std::string path;
    pid_t owner = 0;
    unsigned made = 0;
    ~ScratchRoot()
    {
        if (!path.empty() && owner == getpid() && !std::getenv("E2E_KEEP_FILES"))
            std::filesystem::remove_all(path);
    }
};
ScratchRoot scratch_root;

}  // namespace

std::string scratch_dir()
{
    if (scratch_root.path.empty()) {
        std::string pattern = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/e2e.XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // Other users' programs (a test that runs as nobody) reach in.
        chmod(pattern.c_str(), 0755);
        scratch_root.path = pattern;
        scratch_root.owner = getpid();
    }
    // A forked child numbers its own, apart from its parent's.
    const std::string dir = scratch_root.path + "/" + std::to_string(getpid()) + "-" + std::to_string(++scratch_root.made);
    if (mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
    return dir;
}

std::vector<model::trace::Event> trace_events(const std::string &trace_text)
{
    std::string copy = trace_text;
    std::FILE *in = fmemopen(copy.data(), copy.size(), "r");
    if (!in)
        throw std::runtime_error("fmemopen failed");
    std::vector<model::trace::Event> events;
    try {
        model::trace::Reader reader(in);
        model::trace::Event e;
        while (reader.next(e))
            events.push_back(e);
    } catch (...) {
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    return events;
}

Transactions trace_transactions(const std::string &trace_text)
{
    // A trace the supervisor wrote must read back whole: a bad line fails the test.
    std::string text = trace_text;
    std::FILE *in = fmemopen(text.data(), text.size(), "r");
    if (!in)
        throw std::runtime_error("fmemopen failed");
    Transactions t;
    try {
        model::trace::Reader reader(in);
        model::trace::Event e;
        while (reader.next(e)) {
            if (e.kind == model::trace::Kind::Transfer) {
                // The exerciser speaks SMBus byte data and nothing else.
                const auto b = model::trace::byte_data(e);
                if (!b)
                    throw std::runtime_error("a transfer that is no SMBus byte-data one: " +
                                             model::trace::event_line(e));
                t.push_back(b->read ? Transaction::read(b->reg, b->value) : Transaction::write(b->reg, b->value));
            } else if (e.kind == model::trace::Kind::Delay) {
                // The bus library's delay sleeps whole milliseconds.
                if (e.ns % 1000000 != 0)
                    throw std::runtime_error("a sleep of " + std::to_string(e.ns) + " ns");
                t.push_back(Transaction::delay(static_cast<unsigned>(e.ns / 1000000)));
            }
        }
    } catch (...) {
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    return t;
}

}  // namespace e2e
