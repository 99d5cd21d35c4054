// pca9685-check: a verdict on what a trace made the PCA9685's outputs do,
// for a person and for CI. Every argument is checked before the trace is
// read; the exit status is 0 when every rule holds, 1 when one does not, 2
// for bad usage or a trace that does not read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "check/check.h"
#include "model/trace.h"

namespace {

int usage(std::FILE *to, int status)
{
    std::fputs("usage: pca9685-check TRACE [RULE...] [--oscillator MIN-MAX] [--json]\n"
               "Replays a trace of the virtual PCA9685 or of a recorded bus (TRACE, or - for\n"
               "standard input) and says whether its outputs kept to every rule:\n"
               "  --servo CHANNELS:MIN-MAX  each period's high time within MIN-MAX us, or no pulse\n"
               "  --frequency MIN-MAX       the PWM frequency within MIN-MAX Hz while it runs\n"
               "  --no-half-written         no period starts on a count written byte by byte\n"
               "  --no-cut                  no pulse cut short by SLEEP or a software reset\n"
               "  --end CHANNELS:off|any    what the channels hold when the trace ends\n"
               "  --oscillator MIN-MAX      the rules hold at both ends of this range (Hz),\n"
               "                            not only at the trace's own oscillator\n"
               "  --json                    the verdict as one JSON object\n"
               "With no rule, --no-half-written and --no-cut are checked. Exit status: 0 every\n"
               "rule holds, 1 one does not, 2 bad usage or a trace that does not read.\n",
               to);
    return status;
}

int refuse(const std::string &why)
{
    std::fprintf(stderr, "pca9685-check: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return usage(stdout, 0);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return std::printf("pca9685-check %s\n", PCA9685_EXERCISE_VERSION) < 0;
    check::Rules rules;
    const char *path = nullptr;
    bool json = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--servo")
                rules.rules.push_back(check::servo_rule(value()));
            else if (a == "--frequency")
                rules.rules.push_back(check::frequency_rule(value()));
            else if (a == "--end")
                rules.rules.push_back(check::end_rule(value()));
            else if (a == "--no-half-written")
                rules.rules.push_back({check::Kind::NoHalfWritten, a});
            else if (a == "--no-cut")
                rules.rules.push_back({check::Kind::NoCut, a});
            else if (a == "--oscillator")
                rules.oscillator = check::oscillator_range(value());
            else if (a == "--json")
                json = true;
            else if (a.size() > 1 && a[0] == '-')
                throw std::invalid_argument("no option " + a);
            else if (path)
                throw std::invalid_argument("one trace at a time: " + std::string(path) + " and " + a);
            else
                path = argv[i];
        }
    } catch (const std::invalid_argument &e) {
        refuse(e.what());
        return usage(stderr, 2);
    }
    if (!path)
        return usage(stderr, 2);
    if (rules.rules.empty())
        rules.rules = {{check::Kind::NoHalfWritten, "--no-half-written"}, {check::Kind::NoCut, "--no-cut"}};

    const bool from_stdin = std::strcmp(path, "-") == 0;
    std::FILE *in = from_stdin ? stdin : std::fopen(path, "re");
    if (!in)
        return refuse(std::string(path) + ": " + std::strerror(errno));
    check::Verdict verdict;
    try {
        verdict = check::judge(in, rules);
    } catch (const model::trace::Error &e) {
        return refuse(std::string(path) + ": " + e.what());
    }
    if (!from_stdin)
        std::fclose(in);
    if (!verdict.cut.empty())
        std::fprintf(stderr, "pca9685-check: %s: %s\n", path, verdict.cut.c_str());
    if (json)
        check::write_json(stdout, verdict, rules, from_stdin ? "-" : path);
    else
        check::write_text(stdout, verdict, rules);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return refuse(std::string("standard output: ") + std::strerror(errno));
    return verdict.holds() ? 0 : 1;
}
