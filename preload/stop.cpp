#include "preload/stop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "model/output_file.h"
#include "model/report.h"
#include "preload/libc.h"
#include "preload/signals.h"
#include "preload/trace_file.h"

namespace vpca {

namespace {

void write_summary(Controller &c)
{
    const std::string text = model::summary(c.bus);
    if (c.settings.summary_to_stderr) {
        if (!model::put_all(stderr, text))
            c.output_lost = true;  // nowhere left to say so
    } else if (!c.settings.summary.empty()) {
        model::OutputFile file(c.settings.summary);
        if (!file.stream() || !model::put_all(file.stream(), text) || !file.commit())
            report_lost_output(c, "cannot write the summary to " + file.error());
    }
}

}  // namespace

bool finish(bool after_program_output)
{
    Controller *c = controller;
    if (!c)
        return true;
    // A second caller (the signal's watcher and exit at once) waits until
    // the outputs are whole.
    static std::mutex finishing;
    std::lock_guard<std::mutex> once(finishing);
    if (c->finished.exchange(true))
        return !c->output_lost;
    if (c->view)
        c->view->stop();
    ChipLock guard(*c);
    // A forked copy that made no transfer of its own has no run to sum up.
    if (c->on_bus && !(c->forked && c->transfers == 0)) {
        with_chip(*c, [] {});  // the chip as the file has it now
        if (after_program_output && c->settings.summary_to_stderr)
            std::fflush(stdout);
        write_summary(*c);
    }
    close_trace(*c);
    return !c->output_lost;
}

void at_exit()
{
    // A signal that came while the program was ending ends it.
    end_on_signal();
    const bool whole = finish(true);
    stop_watching();
    if (!whole) {
        std::fflush(nullptr);
        _exit(EXIT_OUTPUT_LOST);
    }
}

void stop_if_due(Controller &c)
{
    if (!c.settings.stop_after || c.transfers < c.settings.stop_after)
        return;
    // The program itself only ever ends by being killed: nothing it left in
    // a stdio buffer survives that.
    const bool outputs_whole = finish(!c.settings.stop_signal);
    if (c.settings.stop_signal) {
        std::signal(c.settings.stop_signal, SIG_DFL);
        libc::raise(c.settings.stop_signal);
    }
    std::exit(outputs_whole ? 0 : EXIT_OUTPUT_LOST);
}

}  // namespace vpca
