// The verdict written out: for a person, a line a break and a line a rule;
// for a program, the same as one JSON object.
#include <cinttypes>
#include <cmath>
#include <string>

#include "check/check.h"
#include "model/number.h"

namespace check {

namespace {

double seconds(model::BusTime t) { return static_cast<double>(t) / 1e9; }

// What a rule counts, as JSON names it, and as a person reads `n` of them.
const char *unit(Kind k)
{
    return k == Kind::End ? "channels" : k == Kind::NoCut ? "pulses" : "periods";
}
std::string count_of(Kind k, std::uint64_t n)
{
    std::string u = unit(k);
    if (n == 1)
        u.pop_back();
    return std::to_string(n) + " " + u + (k == Kind::NoCut ? " at a stop" : "");
}

// Whether the chip of a break was judged at several oscillators.
bool several_clocks(const Verdict &v, const Break &b)
{
    for (const Verdict::Chip &c : v.chips)
        if (c.spec.address == b.chip && c.oscillators.size() > 1)
            return true;
    return false;
}

// A trace of several chips names the chip before the channel.
std::string channel_name(const Verdict &v, const Break &b)
{
    std::string name = b.channel < 0 ? "the counter" : "LED" + std::to_string(b.channel);
    if (model::trace::one_chip_form(v.header))
        return name;
    return model::hex_of(b.chip) + " " + name;
}

// What the break was, after its channel and time.
std::string what(const Verdict &v, const Rule &rule, const Break &b)
{
    char text[256];
    const char *periods = b.periods == 1 ? "period" : "periods";
    switch (rule.kind) {
    case Kind::Servo:
        std::snprintf(text, sizeof text, "%" PRIu64 " %s of %u counts at %.2f Hz = %.1f us", b.periods, periods,
                      b.counts, b.frequency_hz, b.high_us);
        break;
    case Kind::Frequency:
        std::snprintf(text, sizeof text, "%" PRIu64 " %s at %.2f Hz", b.periods, periods, b.frequency_hz);
        break;
    case Kind::NoHalfWritten:
        if (b.left)
            std::snprintf(text, sizeof text,
                          "%" PRIu64 " %s of %u counts at %.2f Hz = %.1f us, half-written from %u counts and "
                          "left so at the end",
                          b.periods, periods, b.counts, b.frequency_hz, b.high_us, b.asked);
        else
            std::snprintf(text, sizeof text,
                          "%" PRIu64 " %s of %u counts at %.2f Hz = %.1f us, half-written on the way to %u counts",
                          b.periods, periods, b.counts, b.frequency_hz, b.high_us, b.asked);
        break;
    case Kind::NoCut:
        std::snprintf(text, sizeof text, "a pulse of %u counts (%.1f us at %.2f Hz) cut after %u (%.1f us) by %s",
                      b.asked, high_us(b.asked, 1e9 / b.frequency_hz), b.frequency_hz, b.counts, b.high_us,
                      b.cause.c_str());
        break;
    case Kind::End:
        std::snprintf(text, sizeof text, "still running %u counts at %.2f Hz = %.1f us", b.counts, b.frequency_hz,
                      b.high_us);
        break;
    }
    std::string s = text;
    if (several_clocks(v, b)) {
        std::snprintf(text, sizeof text, " (oscillator %.6g MHz)", b.oscillator_hz / 1e6);
        s += text;
    }
    return s;
}

std::string when(const Rule &rule, const Break &b)
{
    char text[96];
    if (rule.kind == Kind::End)
        std::snprintf(text, sizeof text, "at the end, %.6f s", seconds(b.at));
    else if (b.last != b.at)
        std::snprintf(text, sizeof text, "from %.6f s to %.6f s", seconds(b.at), seconds(b.last));
    else
        std::snprintf(text, sizeof text, "at %.6f s", seconds(b.at));
    return text;
}

std::string allowed(const Rule &rule)
{
    char text[128];
    switch (rule.kind) {
    case Kind::Servo:
        std::snprintf(text, sizeof text, "%g-%g us or no pulse", rule.range.min, rule.range.max);
        break;
    case Kind::Frequency: std::snprintf(text, sizeof text, "%g-%g Hz", rule.range.min, rule.range.max); break;
    case Kind::NoHalfWritten: return "no period on a half-written count";
    case Kind::NoCut: return "no pulse cut short";
    case Kind::End: return rule.off ? "off" : "any state";
    }
    return text;
}

// JSON strings: the trace's name is whatever the user's file is called.
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string number(double x, const char *format = "%.10g")
{
    if (!std::isfinite(x))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, format, x);
    return text;
}

std::string break_json(const Rule &rule, const Break &b)
{
    std::string s = "{\"chip\": " + std::to_string(b.chip) + ", \"channel\": " +
                    (b.channel < 0 ? std::string("null") : std::to_string(b.channel)) +
                    ", \"at_s\": " + number(seconds(b.at), "%.9f") + ", \"last_s\": " +
                    number(seconds(b.last), "%.9f") + ", \"periods\": " + std::to_string(b.periods) +
                    ", \"counts\": " + std::to_string(b.counts) + ", \"high_us\": " + number(b.high_us) +
                    ", \"frequency_hz\": " + number(b.frequency_hz) + ", \"oscillator_hz\": " +
                    number(b.oscillator_hz);
    if (rule.kind == Kind::NoHalfWritten || rule.kind == Kind::NoCut)
        s += ", \"asked\": " + std::to_string(b.asked);
    if (rule.kind == Kind::NoHalfWritten)
        s += std::string(", \"left\": ") + (b.left ? "true" : "false");
    if (rule.kind == Kind::NoCut)
        s += ", \"cause\": " + quoted(b.cause);
    return s + "}";
}

}  // namespace

void write_text(std::FILE *out, const Verdict &v, const Rules &rules)
{
    for (std::size_t r = 0; r < rules.rules.size(); ++r)
        for (const Break &b : v.tallies[r].breaks)
            std::fprintf(out, "%s %s: %s; %s allows %s\n", channel_name(v, b).c_str(), when(rules.rules[r], b).c_str(),
                         what(v, rules.rules[r], b).c_str(), rules.rules[r].text.c_str(),
                         allowed(rules.rules[r]).c_str());
    std::size_t broken = 0, unjudged = 0;
    for (std::size_t r = 0; r < rules.rules.size(); ++r) {
        const Rule &rule = rules.rules[r];
        const Tally &t = v.tallies[r];
        if (!t.judged) {
            std::fprintf(out, "%s: judged nothing: no PWM period %s in this trace\n", rule.text.c_str(),
                         rule.kind == Kind::Servo ? "of those channels ran" : "ran");
            ++unjudged;
            continue;
        }
        std::fprintf(out, "%s: %s: %s checked, %" PRIu64 " broke it", rule.text.c_str(),
                     t.broke ? "broken" : "holds", count_of(rule.kind, t.checked).c_str(), t.broke);
        if (t.worst)
            std::fprintf(out, "; the worst: %s %s, %s", channel_name(v, *t.worst).c_str(),
                         when(rule, *t.worst).c_str(), what(v, rule, *t.worst).c_str());
        std::fputc('\n', out);
        broken += t.broke > 0;
    }
    // Each chip judged, and the oscillators it was judged at.
    std::string chips;
    for (const Verdict::Chip &c : v.chips) {
        std::string clocks;
        for (double o : c.oscillators)
            clocks += (clocks.empty() ? "" : " and ") + number(o / 1e6, "%.6g");
        chips += std::string(chips.empty() ? "" : "; ") + model::hex_of(c.spec.address) + ", oscillator " + clocks +
                 " MHz";
    }
    const std::string nothing = unjudged ? ", " + std::to_string(unjudged) + " judged nothing" : "";
    std::fprintf(out, "%s: %zu of %zu %s broken%s, on %.6f s of bus time at %s\n",
                 broken ? "broken" : unjudged ? "no verdict" : "holds", broken, rules.rules.size(),
                 rules.rules.size() == 1 ? "rule" : "rules", nothing.c_str(), seconds(v.end), chips.c_str());
}

void write_json(std::FILE *out, const Verdict &v, const Rules &rules, const std::string &trace_name)
{
    // The first chip's address and oscillators as before several chips
    // were judged; "chips" has every one.
    const Verdict::Chip &first = v.chips.front();
    std::string s = "{\"trace\": " + quoted(trace_name) + ", \"address\": " + std::to_string(first.spec.address) +
                    ", \"scl_hz\": " + std::to_string(v.header.scl_hz) + ", \"trace_oscillator_hz\": " +
                    number(first.spec.oscillator_hz) + ", \"end_s\": " + number(seconds(v.end), "%.9f") +
                    ", \"oscillators_hz\": [";
    for (std::size_t i = 0; i < first.oscillators.size(); ++i)
        s += (i ? ", " : "") + number(first.oscillators[i]);
    s += "], \"chips\": [";
    for (std::size_t c = 0; c < v.chips.size(); ++c) {
        const Verdict::Chip &chip = v.chips[c];
        s += std::string(c ? ", " : "") + "{\"address\": " + std::to_string(chip.spec.address) +
             ", \"clash\": " + (chip.spec.clash ? "true" : "false") + ", \"trace_oscillator_hz\": " +
             number(chip.spec.oscillator_hz) + ", \"oscillators_hz\": [";
        for (std::size_t i = 0; i < chip.oscillators.size(); ++i)
            s += (i ? ", " : "") + number(chip.oscillators[i]);
        s += "]}";
    }
    s += "], \"holds\": " + std::string(v.holds() ? "true" : "false") + ", \"rules\": [";
    std::fputs(s.c_str(), out);
    for (std::size_t r = 0; r < rules.rules.size(); ++r) {
        const Rule &rule = rules.rules[r];
        const Tally &t = v.tallies[r];
        std::fprintf(out, "%s\n  {\"rule\": %s, \"holds\": %s, \"judged\": %s, \"unit\": \"%s\", \"checked\": %" PRIu64
                          ", \"broke\": %" PRIu64 ", \"worst\": %s, \"breaks\": [",
                     r ? "," : "", quoted(rule.text).c_str(), t.broke || !t.judged ? "false" : "true",
                     t.judged ? "true" : "false", unit(rule.kind), t.checked, t.broke,
                     t.worst ? break_json(rule, *t.worst).c_str() : "null");
        for (std::size_t i = 0; i < t.breaks.size(); ++i)
            std::fprintf(out, "%s\n    %s", i ? "," : "", break_json(rule, t.breaks[i]).c_str());
        std::fputs(t.breaks.empty() ? "]}" : "\n  ]}", out);
    }
    std::fprintf(out, "\n], \"cut\": %s}\n", v.cut.empty() ? "null" : quoted(v.cut).c_str());
}

}  // namespace check
