// pca9685-plot on traces of the exerciser and traces made by hand: a lane
// a channel with the trace's chip, and what it refuses.
#include <cstdio>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace e2e;

// Two exerciser runs give the real traces; the damaged ones are cut or altered copies of the
// nominal one, and two more are built with the trace module's own line writers. Each row of the
// table is then one run of pca9685-plot, checked by exit status and by text in the SVG or in the
// error output.
TEST(Plot, DrawsEveryChannelWithTheTracesChipAndRefusesWhatIsNotATrace)
{
    namespace trace = model::trace;
    const std::string dir = e2e::scratch_dir();
    const Result nominal = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}});
    // Only the oscillator differs from the nominal run, so the period drawn must follow the
    // trace's header: 20 * 4096 = 81920 counts take 3276.8 µs at 25 MHz and 3034.1 µs at 27 MHz.
    const Result fast = run_virtual({{"VPCA9685_STOP_AFTER", "4000"}, {"VPCA9685_OSC_HZ", "27000000"}});
    ASSERT_EQ(nominal.outcome.exit_status, 0);
    ASSERT_EQ(fast.outcome.exit_status, 0);
    write_file(dir + "/nominal", nominal.trace);
    write_file(dir + "/fast", fast.trace);
    // A chip strapped to 0x40; a write to 0x7f reaches nobody and is refused.
    const trace::Header at_0x40{.chips = {{.address = 0x40}}};
    // Of these three transfers the plot must count 2, leaving out the one that ended in
    // AddressNack.
    write_file(dir + "/at-0x40", trace::header_line(at_0x40) + trace::event_line(write_at(283400, 0x40, 0x00, 0x00)) +
                                     trace::event_line(write_at(566800, 0x7F, 0x09, 0x00, trace::Result::AddressNack)) +
                                     trace::event_line(write_at(850200, 0x40, 0x09, 0x08)));
    write_file(dir + "/header-only", trace::header_line({}));
    std::string cut = nominal.trace;
    // Three bytes off the end take the last newline and two characters before it, so the last line
    // is left unfinished.
    cut.resize(cut.size() - 3);
    write_file(dir + "/cut", cut);
    // Line 3 is the first register write: "283400 I ok 3 w7f 00 00" becomes "2x3400 ...".
    std::string lettered = nominal.trace;
    std::size_t line3 = 0;
    for (int i = 0; i < 2; ++i)
        line3 = lettered.find('\n', line3) + 1;
    lettered[line3 + 1] = 'x';
    write_file(dir + "/lettered", lettered);
    // The damaged field up to its first space, "2x3400" in the example above, which the error
    // message must quote.
    const std::string lettered_time = lettered.substr(line3, lettered.find(' ', line3) - line3);

    const struct {
        const char *name;
        std::vector<std::string> args;
        // 0 when a plot is drawn, 1 when the trace or the output file fails, 2 when the arguments
        // themselves are refused.
        int exit_status;
        std::vector<std::string> svg_says;  // or, when it fails, its message
    } cases[] = {
        {"the exerciser's trace", {dir + "/nominal", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 25 MHz", "one PWM period, 3276.8 \u00b5s"}},
        // 20 * 4096 counts at 27 MHz.
        {"made with a 27 MHz oscillator", {dir + "/fast", dir + "/plot.svg"}, 0,
         {"PCA9685 at 0x7f, oscillator 27 MHz", "one PWM period, 3034.1 \u00b5s"}},
        {"made with a chip at 0x40", {dir + "/at-0x40", dir + "/plot.svg"}, 0, {"PCA9685 at 0x40", ": 2 write transfers"}},
        {"a trace without bus traffic", {dir + "/header-only"}, 1, {"no bus traffic"}},
        {"a letter where a number belongs", {dir + "/lettered"}, 1, {"line 3: bus time \"" + lettered_time + "\""}},
        {"no such trace", {dir + "/missing", dir + "/plot.svg"}, 1, {"No such file"}},
        {"a damaged trace, to a file", {dir + "/lettered", dir + "/plot.svg"}, 1, {"line 3"}},
        {"an output on a full device", {dir + "/nominal", "/dev/full"}, 1, {"/dev/full: No space left on device"}},
        {"an output in a missing folder", {dir + "/nominal", dir + "/missing/plot.svg"}, 1,
         {"missing/plot.svg: No such file or directory"}},
        {"no arguments", {}, 2, {"usage"}},
        {"the output named as the trace", {dir + "/nominal", dir + "/./nominal"}, 2, {"is the trace itself"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A plot left by an earlier case would pass for this one's output, or fail the check that
        // a refused run leaves none.
        std::remove((dir + "/plot.svg").c_str());
        const Outcome r = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot", .args = c.args});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string said = c.exit_status == 0 ? e2e::read_file(dir + "/plot.svg") : r.err;
        for (const std::string &s : c.svg_says)
            EXPECT_NE(said.find(s), std::string::npos) << "wants: " << s << "\n" << said.substr(0, 600);
        if (c.exit_status != 0) {
            EXPECT_EQ(access((dir + "/plot.svg").c_str(), F_OK), -1) << "no half-written plot left behind";
        }
        if (c.exit_status == 0) {
            EXPECT_EQ(said.rfind("<svg", 0), 0u);
            // Holds for the 0x40 trace too, which writes no more than two registers: a channel
            // without writes still gets its lane.
            EXPECT_EQ(count(said, "<polygon"), 16u) << "a lane for each channel";
            EXPECT_NE(said.find("</svg>"), std::string::npos);
        }
    }
    // Checked after the loop because one case names this file as its output, spelled with "/./" so
    // that comparing the two path strings would not catch it.
    EXPECT_EQ(e2e::read_file(dir + "/nominal"), nominal.trace) << "the trace is untouched";
    // A trace whose last line a kill cut short: drawn to the line before,
    // and said so.
    const Outcome cut_plot = e2e::run(target(), {.virtual_controller = false, .tool = "pca9685-plot",
                                                 .args = {dir + "/cut", dir + "/plot.svg"}});
    EXPECT_EQ(cut_plot.exit_status, 0) << cut_plot.err;
    EXPECT_NE(cut_plot.err.find("line " + std::to_string(lines(cut) + 1) + " cut short"), std::string::npos)
        << cut_plot.err;
}


}  // namespace
