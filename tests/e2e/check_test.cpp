// pca9685-check on traces of programs run on the virtual chip: the
// exerciser's pass against a servo's end stops at 25 MHz, at 27.024 MHz and
// across 23-27 MHz, sigrok's count beside the check's, the JSON against the
// text, a user's updates and sleeps, and what it refuses.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

struct Verdict {
    Outcome text;
    int json_status = -1;
    // Per rule, as Python reads the JSON: holds, checked, broke, and the
    // worst break's channel, counts, high_us, oscillator_hz, asked, cause;
    // and over all its breaks the highest count and the longest and
    // shortest high time.
    std::map<std::string, std::map<std::string, std::string>> rules;
    bool holds_json = false;
};

const char *const READ_VERDICT = R"(import json, sys
d = json.load(open(sys.argv[1]))
print("holds\t%s" % d["holds"])
for r in d["rules"]:
    w = r["worst"] or {}
    b = r["breaks"]
    fields = dict(holds=r["holds"], checked=r["checked"], broke=r["broke"],
                  channel=w.get("channel"), counts=w.get("counts"), high_us=w.get("high_us"),
                  oscillator_hz=w.get("oscillator_hz"), asked=w.get("asked"), cause=w.get("cause"),
                  max_counts=max([x["counts"] for x in b] or [0]),
                  max_high_us=max([x["high_us"] for x in b] or [0]),
                  min_high_us=min([x["high_us"] for x in b] or [0]),
                  periods=sum(x["periods"] for x in b))
    print(r["rule"] + "\t" + " ".join("%s=%s" % kv for kv in fields.items()))
)";

Verdict check(const std::string &trace, std::vector<std::string> rules)
{
    const std::string dir = e2e::scratch_dir();
    std::vector<std::string> args = {trace};
    args.insert(args.end(), rules.begin(), rules.end());
    Verdict v;
    v.text = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = args});
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const Outcome json = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = json_args});
    write_file(dir + "/verdict.json", json.out);
    v.json_status = json.exit_status;
    write_file(dir + "/read_verdict.py", READ_VERDICT);
    e2e::Target here = target();  // the machine's own Python, not under qemu
    here.qemu.clear();
    const Outcome read = e2e::run(here, {.virtual_controller = false,
                                             .args = {dir + "/read_verdict.py", dir + "/verdict.json"},
                                             .command = "/usr/bin/python3"});
    EXPECT_EQ(read.exit_status, 0) << "the JSON does not parse:\n" << e2e::read_file(dir + "/verdict.json") << read.err;
    std::istringstream lines(read.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (line.rfind("holds\t", 0) == 0) {
            v.holds_json = line.substr(tab + 1) == "True";
            continue;
        }
        std::istringstream fields(line.substr(tab + 1));
        std::string field;
        while (fields >> field)
            v.rules[line.substr(0, tab)][field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
    }
    return v;
}

// The text's summary line for a rule.
std::string rule_line(const Verdict &v, const std::string &rule) { return summary_line(v.text.out, rule + ": "); }

double number(const std::map<std::string, std::string> &fields, const std::string &name)
{
    const auto f = fields.find(name);
    return f == fields.end() ? NAN : std::strtod(f->second.c_str(), nullptr);
}

class CheckOnePass : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const Result run = run_virtual({{"VPCA9685_STOP_AFTER", std::to_string(startup_transfers() + pass_transfers())}});
        trace_ = new std::string(e2e::scratch_dir() + "/pass.trace");
        write_file(*trace_, run.trace);
    }
    static void TearDownTestSuite() { delete trace_; }
    static std::string *trace_;
};
std::string *CheckOnePass::trace_;

// The sweeps end at 3378 counts with PRE_SCALE 19: at 25 MHz a period of
// 20 * 4096 / 25 MHz (305.18 Hz) and a pulse of 3378 * 20 / 25 MHz =
// 2702.4 us, past a servo's 2.5 ms. At 3378 * 20 / 2.5 ms = 27.024 MHz the
// same count is 2.5 ms, but the sweeps' first count, 675, is 499.56 us
// there: only the low end breaks. No count of the pass is above 3378 (the
// sweeps rise, and a half-written rising count is below its update), so
// at 27.024 MHz nothing is past 2500 us; across 23-27 MHz the worst is at
// 23 MHz, 3378 * 20 / 23 MHz = 2937.39 us.
TEST_F(CheckOnePass, TheExercisersSweepsAgainstAServosEndStops)
{
    const std::string rule = "--servo 6-11:500-2500";
    Verdict nominal = check(*trace_, {"--servo", "6-11:500-2500"});
    EXPECT_EQ(nominal.text.exit_status, 1) << nominal.text.err;
    EXPECT_EQ(nominal.json_status, 1);
    const auto &worst = nominal.rules[rule];
    EXPECT_EQ(worst.at("counts"), "3378");
    EXPECT_NEAR(number(worst, "high_us"), 3378 * 20 / 25.0, 1e-6);
    EXPECT_EQ(worst.at("max_counts"), "3378");
    EXPECT_NE(rule_line(nominal, rule).find("3378 counts at 305.18 Hz = 2702.4 us"), std::string::npos)
        << nominal.text.out.substr(nominal.text.out.size() - std::min<std::size_t>(nominal.text.out.size(), 2000));

    Verdict fast = check(*trace_, {"--servo", "6-11:500-2500", "--oscillator", "27.024e6"});
    EXPECT_EQ(fast.text.exit_status, 1);
    EXPECT_LT(number(fast.rules[rule], "max_high_us"), 500) << "only the low end breaks";
    EXPECT_LE(number(fast.rules[rule], "max_counts"), 675);
    Verdict top = check(*trace_, {"--servo", "6-11:0-2500", "--oscillator", "27.024e6"});
    EXPECT_EQ(top.text.exit_status, 0) << top.text.out;
    EXPECT_TRUE(top.holds_json);

    Verdict range = check(*trace_, {"--servo", "6-11:500-2500", "--oscillator", "23e6-27e6"});
    EXPECT_EQ(range.text.exit_status, 1);
    EXPECT_EQ(number(range.rules[rule], "oscillator_hz"), 23e6);
    EXPECT_NEAR(number(range.rules[rule], "high_us"), 3378 * 20 / 23.0, 1e-6);
}

// sigrok's pwm decoder, on the export of LED6 over the pass, measures as
// many periods outside a servo's 0.5-2.5 ms (625 to 3125 counts of a
// 3276.8 us period) as the check reports, less the first and the last,
// which the decoder does not measure.
TEST_F(CheckOnePass, SigrokCountsThePeriodsTheCheckReports)
{
    const std::string dir = e2e::scratch_dir();
    const Outcome vcd = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-vcd",
                                            .args = {*trace_, dir + "/led6.vcd", "--channels", "6"}});
    ASSERT_EQ(vcd.exit_status, 0) << vcd.err;
    double outside = 0;
    auto measured = pwm_counts(dir + "/led6.vcd", {"LED6"});
    for (double counts : measured["LED6"])
        outside += counts > 3125.01 || counts < 624.99;
    ASSERT_GT(outside, 20000) << "the sweep's end, held to the end of the pass";
    Verdict v = check(*trace_, {"--servo", "6:500-2500"});
    EXPECT_NEAR(number(v.rules["--servo 6:500-2500"], "broke"), outside, 2);
}

// Every rule's summary line and its JSON say the same; a pipe is read as
// a file is; the frequency holds as PRE_SCALE 19 gives it.
TEST_F(CheckOnePass, TheJsonSaysWhatTheTextSays)
{
    const std::vector<std::string> rules = {"--servo", "6-11:500-2500", "--frequency", "300-310", "--no-half-written",
                                            "--no-cut", "--end", "0-15:off"};
    Verdict v = check(*trace_, rules);
    EXPECT_EQ(v.text.exit_status, 1);
    EXPECT_EQ(v.json_status, 1);
    EXPECT_FALSE(v.holds_json);
    ASSERT_EQ(v.rules.size(), 5u) << v.text.out;
    for (const auto &[rule, fields] : v.rules) {
        SCOPED_TRACE(rule);
        const std::string line = rule_line(v, rule);
        const bool holds = fields.at("holds") == "True";
        EXPECT_EQ(line.find(rule + (holds ? ": holds: " : ": broken: ")), 0u) << line;
        const std::string unit = rule.rfind("--end", 0) == 0 ? " channels" : " p";
        EXPECT_NE(line.find(": " + fields.at("checked") + unit), std::string::npos) << line;
        EXPECT_NE(line.find(", " + fields.at("broke") + " broke it"), std::string::npos) << line;
        if (!holds) {
            EXPECT_NE(line.find(fields.at("counts") + " counts"), std::string::npos) << line;
            EXPECT_NE(line.find(" LED" + fields.at("channel") + " "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(v.rules.at("--frequency 300-310").at("holds"), "True");
    if (target().qemu.empty()) {
        std::string command = "cat '" + *trace_ + "' | '" + target().prefix + "/bin/pca9685-check' -";
        for (const std::string &r : rules)
            command += " '" + r + "'";
        const Outcome piped =
            e2e::run(target(), {.virtual_controller = false, .args = {"-c", command}, .command = "/bin/sh"});
        EXPECT_EQ(piped.exit_status, 1);
        EXPECT_EQ(piped.out, v.text.out);
    }
    // Channels 12-15 are never written: full-off from power-on. Those the
    // pass leaves at 0 counts run no pulse either; the ten others do.
    EXPECT_EQ(v.rules.at("--end 0-15:off").at("broke"), "10");
    EXPECT_EQ(v.rules.at("--end 0-15:off").at("checked"), "16");
}

// A user's program on the virtual chip: the same update to LED0 made in
// the ways the datasheet says differ (7.3.2, OCH clear: the outputs change
// at the STOP), and SLEEP set while a pulse runs or after every output
// went full-off.
TEST(Check, UpdatesAndSleepsOfAUsersProgram)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own Python does not load the armhf shim";
    const std::string dir = e2e::scratch_dir();
    const auto traced = [&](const std::string &c) {
        const std::string trace = dir + "/" + c + ".trace";
        const Outcome r = e2e::run(target(), {.env = {{"VPCA9685_TRACE", trace}, {"VPCA9685_PACED", "0"}},
                                              .args = {std::string(SOURCE_DIR) + "/tests/programs/output_updates.py", c},
                                              .command = "/usr/bin/python3"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return trace;
    };
    const std::vector<std::string> rules = {"--no-half-written", "--no-cut", "--end", "0:off"};
    using Fields = std::map<std::string, std::string>;
    const struct {
        const char *program;
        int status;
        std::map<std::string, Fields> rules;  // what the JSON says of each rule named
        double min_half_written_periods = 0;  // the periods the half-written breaks span
    } cases[] = {
        // 767 -> 768 byte-wise: between the STOPs of OFF_L and OFF_H LED0
        // holds 0x300's low byte with 0x2FF's high byte, 512 counts, for
        // 12 ms: two whole periods of 31 * 4096 / 25 MHz = 5.08 ms start
        // on it. LED0 is left running.
        {"bytewise", 1,
         {{"--no-half-written", {{"holds", "False"}, {"counts", "512"}, {"asked", "768"}}},
          {"--end 0:off", {{"holds", "False"}, {"counts", "768"}}}},
         2},
        {"block", 1, {{"--no-half-written", {{"holds", "True"}, {"broke", "0"}}}}},
        // 4095 counts from count 0: the pin is high all but the last 1/4096
        // of each period, so SLEEP lands in a pulse; asleep, the outputs
        // are off.
        {"sleep", 1,
         {{"--no-cut", {{"holds", "False"}, {"broke", "1"}, {"asked", "4095"}, {"cause", "SLEEP"}}},
          {"--end 0:off", {{"holds", "True"}}}}},
        {"off-first", 0, {{"--no-cut", {{"holds", "True"}}}, {"--end 0:off", {{"holds", "True"}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        Verdict v = check(traced(c.program), rules);
        EXPECT_EQ(v.text.exit_status, c.status) << v.text.out;
        EXPECT_EQ(v.holds_json, c.status == 0);
        for (const auto &[rule, fields] : c.rules)
            for (const auto &[name, value] : fields)
                EXPECT_EQ(v.rules[rule][name], value) << rule << " " << name;
        EXPECT_GE(number(v.rules["--no-half-written"], "periods"), c.min_half_written_periods);
    }
}

TEST(Check, RefusesWhatItCannotJudge)
{
    const std::string dir = e2e::scratch_dir();
    write_file(dir + "/trace", model::trace::header_line({}));
    write_file(dir + "/damaged", model::trace::header_line({}) + "not a line\n");
    // A write to a chip that never wakes: traffic, and not one PWM period.
    write_file(dir + "/asleep", model::trace::header_line({}) + write_line(287700, 0x06, 0x55));
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out = "";  // the verdict's text says
    } cases[] = {
        {"no trace", {"--no-cut"}, 2, "usage: pca9685-check"},
        {"two traces", {dir + "/trace", dir + "/trace"}, 2, "one trace at a time"},
        {"no such option", {dir + "/trace", "--servos", "6:1-2"}, 2, "no option --servos"},
        {"a servo with no channels", {dir + "/trace", "--servo", "500-2500"}, 2, "CHANNELS:MIN-MAX"},
        {"a channel past 15", {dir + "/trace", "--servo", "16:500-2500"}, 2, "channels 0 to 15"},
        {"a range backwards", {dir + "/trace", "--servo", "6:2500-500"}, 2, "runs backwards"},
        {"not a number", {dir + "/trace", "--frequency", "fast"}, 2, "MIN-MAX in Hz"},
        {"no oscillator", {dir + "/trace", "--oscillator", "0"}, 2, "above 0 Hz"},
        {"an end state", {dir + "/trace", "--end", "0:on"}, 2, "off or any"},
        {"a value missing", {dir + "/trace", "--end"}, 2, "--end needs a value"},
        {"no such trace", {dir + "/none"}, 2, "No such file or directory"},
        {"a damaged trace", {dir + "/damaged"}, 2, "line 2"},
        // A command that failed leaves a trace with its header alone: a
        // verdict on it would say nothing of the outputs.
        {"a trace with no traffic", {dir + "/trace"}, 2, "no bus traffic in this trace: nothing to judge"},
        {"no period to judge", {dir + "/asleep", "--servo", "0:1000-2000", "--no-cut", "--end", "0:off"}, 1, "",
         "--servo 0:1000-2000: judged nothing: no PWM period of those channels ran in this trace\n"
         "--no-cut: judged nothing: no PWM period ran in this trace\n"
         "--end 0:off: holds: 1 channel checked, 0 broke it\n"
         "no verdict: 0 of 3 rules broken, 2 judged nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-check", .args = c.args});
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << "nothing judged";
        }
    }
}

// The README's CI example, as typed there: a servo program a reader has
// (examples/servos.py), run on the virtual chip and judged; the verdict
// holds, at every oscillator from 23 to 27 MHz.
TEST(Check, TheReadmesCiExampleHolds)
{
    if (!target().qemu.empty())
        GTEST_SKIP() << "the machine's own Python does not load the armhf shim";
    const std::string readme = e2e::read_file(std::string(SOURCE_DIR) + "/README.md");
    const std::string run = "pca9685-virtual --unpaced --trace run.trace -- python3 examples/servos.py";
    const std::string judge = "pca9685-check run.trace --servo 0-3:1000-2000 --frequency 45-55 --no-half-written "
                              "--no-cut --end 0-15:off --oscillator 23e6-27e6 --json > verdict.json";
    ASSERT_NE(readme.find(run), std::string::npos) << "the README gives: " << run;
    ASSERT_NE(readme.find(judge), std::string::npos) << "the README gives: " << judge;
    const std::string dir = e2e::scratch_dir();
    const std::string bin = target().prefix + "/bin/";
    const std::string script = "cd '" + dir + "' && ln -s '" + SOURCE_DIR + "/examples' examples && " + bin + run +
                               " && " + bin + judge;
    const Outcome r = e2e::run(target(), {.virtual_controller = false, .env = wrapper_env(),
                                          .args = {"-c", script}, .command = "/bin/sh"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err << e2e::read_file(dir + "/verdict.json");
    EXPECT_NE(e2e::read_file(dir + "/verdict.json").find("\"holds\": true, \"rules\""), std::string::npos);
}

}  // namespace
