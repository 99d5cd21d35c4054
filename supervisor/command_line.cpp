#include "supervisor/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace supervisor {

namespace {

constexpr char ME[] = "pca9685-virtual";

void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: %s [options] [--] [COMMAND [ARG...]]\n"
                 "Runs COMMAND (default: the installed pca9685-exercise) on the virtual PCA9685:\n"
                 "every process of the command shares one bus behind /dev/i2c-N, with one chip\n"
                 "or several (--chip), served in each process by a preloaded shim; this program\n"
                 "keeps the chips, and writes the trace, the live view and the summary. A\n"
                 "program that makes its system calls without the C library (Go, a static\n"
                 "binary) does not see the bus: LIMITS in pca9685-virtual(1) says what a\n"
                 "preload cannot reach. Each\n"
                 "option sets the VPCA9685_* variable under it, which can also be set in the\n"
                 "environment.\n",
                 ME);
    std::fputs(vpca::settings_help().c_str(), to);
    std::fputs("  --record             run COMMAND on the real bus, with no chip: the recorder,\n"
               "                       preloaded, passes its calls to the kernel and hands each\n"
               "                       transfer to this program, for the --trace file\n"
               "  --shim LIB[:LIB...]  the libraries preloaded into the command (default: the installed\n"
               "                       shim; empty: none, for a command that preloads its own, as under\n"
               "                       qemu-user; a recorder's ahead of the shim records the chip's bus)\n"
               "  --help, --version    this text; the version\n"
               "Exit status: the command's (killed by a signal: the same signal); 2 for a bad option\n"
               "or setting; 1 when the trace or the summary could not be written.\n",
               to);
}

[[noreturn]] void bad(const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", ME, why.c_str());
    usage(stderr);
    std::exit(EXIT_USAGE);
}

bool executable_file(const std::string &path)
{
    struct stat st;
    return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A command named without a path is looked up on PATH, then beside this
// program (a tree run.sh built, whose bin is on no PATH), then in /usr/sbin
// and /sbin, where Debian puts i2c-tools and a user's PATH does not reach.
std::string find_command(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (dir.empty())
            dir = ".";
        if (executable_file(dir + "/" + name))
            return dir + "/" + name;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    const std::string here = own_directory();
    for (const std::string &dir : {here, std::string("/usr/sbin"), std::string("/sbin")})
        if (executable_file(dir + "/" + name))
            return dir + "/" + name;
    std::fprintf(stderr, "%s: %s: not found on PATH, in %s, /usr/sbin or /sbin\n", ME, name.c_str(), here.c_str());
    std::exit(127);
}

}  // namespace

std::string own_directory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash)
        *slash = '\0';
    return path;
}

bool Request::given(const char *name) const
{
    for (const auto &[n, v] : set)
        if (n == name)
            return true;
    return std::getenv(name) != nullptr;
}

Request read_command_line(int argc, char **argv)
{
    Request r;
    r.shim = own_directory() + "/../" EXERCISER_LIBDIR "/libvpca9685.so";
    std::map<std::string, std::string> given;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "--version") {
            std::printf("%s %s\n", ME, PROJECT_VERSION);
            std::exit(0);
        }
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--record") {
            r.record = true;
            continue;
        }
        if (a == "--shim") {
            if (i + 1 >= argc)
                bad(a + " takes a value");
            r.shim = argv[++i];
            continue;
        }
        bool known = false;
        for (const vpca::SettingInfo &s : vpca::setting_table()) {
            if (a == s.option) {
                if (s.arg) {
                    if (i + 1 >= argc)
                        bad(a + " takes a value");
                    // A list (--chip): each time, one more.
                    const bool more = s.type == vpca::SettingType::Chips && given.count(s.name);
                    given[s.name] = more ? given[s.name] + " " + argv[++i] : std::string(argv[++i]);
                } else {
                    given[s.name] = s.sets;
                }
                known = true;
            } else if (s.negation && a == s.negation) {
                given[s.name] = vpca::setting_negated_value(s);
                known = true;
            }
        }
        if (known)
            continue;
        if (a.size() > 1 && a[0] == '-')
            bad(a + ": no such option");
        break;
    }
    for (; i < argc; ++i)
        r.command.emplace_back(argv[i]);
    r.exerciser = r.command.empty();
    // The exerciser with its live view unless told otherwise; a command of
    // the user's with its own output alone, unless a summary is asked for.
    const auto unset = [&](const char *name) { return !given.count(name) && !std::getenv(name); };
    if (r.exerciser) {
        if (unset("VPCA9685_VIEW"))
            given["VPCA9685_VIEW"] = "1";
        r.command.push_back(own_directory() + "/pca9685-exercise");
    } else if (unset("VPCA9685_SUMMARY")) {
        given["VPCA9685_SUMMARY"] = "";
    }
    if (r.record) {
        // The recorder in place of the chip: the real /dev/i2c-N, and its
        // transfers as a trace.
        const auto trace = given.count("VPCA9685_TRACE") ? given["VPCA9685_TRACE"].c_str() : std::getenv("VPCA9685_TRACE");
        const char *record = given.count("VPCA9685_RECORD") ? given["VPCA9685_RECORD"].c_str() : std::getenv("VPCA9685_RECORD");
        const std::string to = record && *record ? record : trace ? trace : "";
        if (to.empty())
            bad("--record: name the trace with --trace FILE");
        given["VPCA9685_RECORD"] = to;
        given.erase("VPCA9685_TRACE");
        unsetenv("VPCA9685_TRACE");
        r.shim = own_directory() + "/../" EXERCISER_LIBDIR "/libvpca9685-record.so";
    }
    try {
        r.settings = vpca::read_settings([&](const char *name) -> const char * {
            const auto it = given.find(name);
            return it != given.end() ? it->second.c_str() : std::getenv(name);
        });
    } catch (const vpca::SettingError &e) {
        std::fprintf(stderr, "%s: %s\n", ME, e.what());
        std::exit(EXIT_USAGE);
    }
    r.set.assign(given.begin(), given.end());
    // A list, as LD_PRELOAD takes one: each must be there.
    for (std::size_t from = 0; from < r.shim.size();) {
        const std::size_t colon = std::min(r.shim.find(':', from), r.shim.size());
        const std::string lib = r.shim.substr(from, colon - from);
        if (access(lib.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "%s: %s not found\n", ME, lib.c_str());
            std::exit(1);
        }
        from = colon + 1;
    }
    r.command[0] = find_command(r.command[0]);
    return r;
}

}  // namespace supervisor
