// Fuzz target: any bytes as a trace for the checker, every rule at the
// trace's own oscillator and across a range, the verdict written out to
// /dev/null as text and as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "check/check.h"
#include "model/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::FILE *out = std::fopen("/dev/null", "w");
    check::Rules rules;
    rules.rules = {check::servo_rule("0-15:500-2500"), check::frequency_rule("40-1600"),
                   {check::Kind::NoHalfWritten, "--no-half-written"}, {check::Kind::NoCut, "--no-cut"},
                   check::end_rule("0-15:off")};
    for (bool range : {false, true}) {
        if (range)
            rules.oscillator = check::oscillator_range("23e6-27e6");
        std::FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
        if (!in)
            return 0;
        try {
            const check::Verdict v = check::judge(in, rules);
            check::write_text(out, v, rules);
            check::write_json(out, v, rules, "fuzz");
        } catch (const model::trace::Error &) {
        }
        std::fclose(in);
    }
    return 0;
}
