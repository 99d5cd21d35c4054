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
#include "options/options.h"

namespace {

int refuse(const std::string &why)
{
    std::fprintf(stderr, "pca9685-check: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    check::Rules rules;
    bool json = false;
    // An option that adds a rule, made from its argument or named by it.
    const auto rule = [&](check::Rule (*make)(const std::string &)) {
        return [&rules, make](const std::string &argument) { rules.rules.push_back(make(argument)); };
    };
    const auto plain = [&](check::Kind kind, const char *name) {
        return [&rules, kind, name](const std::string &) { rules.rules.push_back({kind, name}); };
    };
    const options::Command command{
        .name = "pca9685-check",
        .synopsis = "TRACE [RULE...] [--chip ADDR]... [--oscillator [ADDR:]MIN-MAX]... [--json]",
        .about = "Replays a trace of the virtual PCA9685 or of a recorded bus (TRACE, or - for\n"
                 "standard input) and says whether its outputs kept to every rule:\n",
        .options =
            {
                {.name = "--servo",
                 .value = "CHANNELS:MIN-MAX",
                 .help = "each period's high time within MIN-MAX us, or no pulse",
                 .take = rule(check::servo_rule)},
                {.name = "--frequency",
                 .value = "MIN-MAX",
                 .help = "the PWM frequency within MIN-MAX Hz while it runs",
                 .take = rule(check::frequency_rule)},
                {.name = "--no-half-written",
                 .help = "no period starts on a count written byte by byte",
                 .take = plain(check::Kind::NoHalfWritten, "--no-half-written")},
                {.name = "--no-cut",
                 .help = "no pulse cut short by SLEEP or a software reset",
                 .take = plain(check::Kind::NoCut, "--no-cut")},
                {.name = "--end",
                 .value = "CHANNELS:off|any",
                 .help = "what the channels hold when the trace ends",
                 .take = rule(check::end_rule)},
                {.name = "--oscillator",
                 .value = "[ADDR:]MIN-MAX",
                 .help = "the rules hold at both ends of this range (Hz), not only at each chip's own "
                         "oscillator; ADDR: for the chip at ADDR alone",
                 .take = [&](const std::string &range) { check::oscillator_option(range, rules); }},
                {.name = "--chip",
                 .value = "ADDR",
                 .help = "judge the chip at ADDR (again: another); default every chip on the trace",
                 .take = [&](const std::string &a) { rules.chips.push_back(model::trace::parse_chip_address(a)); }},
                {.name = "--json",
                 .help = "the verdict as one JSON object",
                 .take = [&](const std::string &) { json = true; }},
            },
        .after = "With no rule, --no-half-written and --no-cut are checked. Exit status: 0 every\n"
                 "rule holds, 1 one does not, 2 bad usage or a trace that does not read.\n",
        .operands = {"TRACE"},
        .required = 1,
        .surplus = "one trace at a time",
    };
    const options::Parsed parsed = options::parse(command, argc, argv);
    if (parsed.exit_status)
        return *parsed.exit_status;
    const char *path = parsed.operands[0].c_str();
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
    } catch (const std::invalid_argument &e) {
        return refuse(std::string(path) + ": " + e.what());
    }
    if (!from_stdin)
        std::fclose(in);
    // A failed command leaves its trace's header alone: a verdict on it
    // would say nothing of the outputs.
    if (verdict.transfers == 0)
        return refuse(std::string(path) + ": no bus traffic in this trace: nothing to judge");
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
