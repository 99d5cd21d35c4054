#include "vcd/vcd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "model/bus.h"
#include "model/number.h"
#include "model/periods.h"
#include "pca9685/registers.h"
#include "model/replay.h"
#include "model/trace.h"

namespace vcd {

namespace {

using model::BusTime;

// About 1.5 GB of value changes: a day of all sixteen outputs at the
// highest PWM frequency is more than that, a pass of the exerciser far less.
constexpr double MAX_EDGES = 1e8;
// Several chips' edges are put in order 20 ms of bus time at a time.
constexpr BusTime STEP_NS = 20'000'000;

const struct {
    const char *name;
    BusTime ns;
} TIMESCALES[] = {{"1ns", 1}, {"10ns", 10}, {"100ns", 100}, {"1us", 1000}, {"10us", 10000}, {"100us", 100000}};

std::string timescale_name(BusTime ns)
{
    for (const auto &t : TIMESCALES)
        if (t.ns == ns)
            return t.name;
    return "1ns";
}

// The coarsest unit in which every phase the bus is drawn with is whole,
// so that rounding to it shortens none (the edges of a transfer all sit
// at its start plus whole phases).
BusTime bus_tick(const model::SmbusTiming &t)
{
    const BusTime phases[] = {t.period_ns, t.low_ns, t.low_ns / 2, t.low_ns - t.low_ns / 2, t.hd_sta_ns,
                              t.su_sta_ns, t.su_sto_ns, t.buf_ns};
    BusTime tick = 1;
    for (const auto &c : TIMESCALES) {
        bool whole = true;
        for (BusTime p : phases)
            whole = whole && p % c.ns == 0;
        if (whole)
            tick = c.ns;
    }
    return tick;
}

// The value changes of a set of one-bit signals, in time order, kept to the
// window: before it they only set the levels the dump starts with.
class Writer {
public:
    // Signals in scopes: each scope a name and its signals'.
    struct Scope {
        std::string name;
        std::vector<std::string> signals;
    };
    Writer(std::FILE *out, const Options &o, BusTime tick, const std::vector<Scope> &scopes)
        : out_(out), from_(o.from), to_(o.to), tick_(tick)
    {
        std::fprintf(out_, "$version pca9685-vcd: a virtual PCA9685 trace $end\n$timescale %s $end\n",
                     timescale_name(tick).c_str());
        for (const Scope &scope : scopes) {
            std::fprintf(out_, "$scope module %s $end\n", scope.name.c_str());
            for (const std::string &name : scope.signals) {
                ids_.push_back(id(levels_.size()));
                levels_.push_back(0);
                std::fprintf(out_, "$var wire 1 %s %s $end\n", ids_.back().c_str(), name.c_str());
            }
            std::fputs("$upscope $end\n", out_);
        }
        std::fputs("$enddefinitions $end\n", out_);
    }

    void set(BusTime at, std::size_t signal, int level)
    {
        if (at > to_)
            return;
        if (at < from_ || !started_) {
            if (at >= from_)
                start();
            else {
                levels_[signal] = level;
                return;
            }
        }
        if (levels_[signal] == level)
            return;
        levels_[signal] = level;
        // Time never goes back in the file: a change the replay reports
        // at a byte's ACK, inside a transfer whose periods were already
        // drawn to its STOP, is drawn at the last time written.
        if (at / tick_ > last_) {
            last_ = at / tick_;
            time(last_);
        }
        const std::string &code = ids_[signal];
        char change[8] = {static_cast<char>('0' + level)};
        std::memcpy(change + 1, code.data(), code.size());
        change[1 + code.size()] = '\n';
        fwrite_unlocked(change, 1, code.size() + 2, out_);
    }
    // A level from before anything is written.
    void preset(std::size_t signal, int level) { levels_[signal] = level; }

    // The levels at the window's start, and a last time past every
    // change, so that a reader sees the last one held (a STOP).
    void finish(BusTime end)
    {
        if (!started_)
            start();
        time(std::max(std::min(end, to_) / tick_, last_) + 1);
    }

private:
    void start()
    {
        started_ = true;
        last_ = from_ / tick_;
        time(last_);
        std::fputs("$dumpvars\n", out_);
        for (std::size_t i = 0; i < levels_.size(); ++i)
            std::fprintf(out_, "%d%s\n", levels_[i], ids_[i].c_str());
        std::fputs("$end\n", out_);
    }
    // Identifiers of printable characters, ! to ~: one for each of the
    // first 94 signals, then two, and so on.
    static std::string id(std::size_t i)
    {
        std::string code(1, static_cast<char>('!' + i % 94));
        for (i /= 94; i; i /= 94)
            code += static_cast<char>('!' + (i - 1) % 94);
        return code;
    }
    // A time in ticks.
    void time(BusTime at)
    {
        char line[24] = {'#'};
        char *end = model::put_decimal(line + 1, static_cast<std::uint64_t>(at));
        *end++ = '\n';
        fwrite_unlocked(line, 1, static_cast<std::size_t>(end - line), out_);
    }

    std::FILE *out_;
    BusTime from_, to_;
    BusTime tick_;  // ns a unit of the file's time
    std::vector<int> levels_;
    std::vector<std::string> ids_;
    bool started_ = false;
    BusTime last_ = 0;  // in ticks
};

// Where the pins' edges go: straight to the writer for one chip; for
// several, gathered and handed on in time order once every chip has made
// its edges up to a time (each chip's are made in order, the chips' one
// after another).
class Edges {
public:
    Edges(Writer &w, bool merged) : writer_(w), merged_(merged) {}
    void set(BusTime at, std::size_t signal, int level)
    {
        if (!merged_)
            return writer_.set(at, signal, level);
        held_.push_back({at, signal, level});
    }
    // Every chip has made its edges before `t`: those go out.
    void release(BusTime t)
    {
        if (!merged_ || held_.empty())
            return;
        std::stable_sort(held_.begin(), held_.end(), [](const Held &a, const Held &b) { return a.at < b.at; });
        std::size_t i = 0;
        for (; i < held_.size() && held_[i].at < t; ++i)
            writer_.set(held_[i].at, held_[i].signal, held_[i].level);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
    }

private:
    struct Held {
        BusTime at;
        std::size_t signal;
        int level;
    };
    Writer &writer_;
    bool merged_;
    std::vector<Held> held_;
};

// The sixteen outputs, drawn from the replay's periods.
class Pins : public model::Periods::Listener {
public:
    // The chip's signals from `first` on, one for each channel shown; its
    // bit in `active` set while it has edges to make (its counter runs, or
    // edges wait), so that idle chips cost nothing an event.
    Pins(Edges &w, const Options &o, int first, std::uint64_t &active, unsigned bit)
        : writer_(w), from_(o.from), to_(o.to), active_(active), bit_(std::uint64_t{1} << bit), periods_(*this)
    {
        int next = first;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            if (o.channels[n])
                signal_[n] = next++;
    }
    // What the replay tells.
    model::Replay::Listener &listener() { return periods_; }
    void attach(const model::Pca9685 &device)
    {
        device_ = &device;
        periods_.attach(device);
    }

    void started(const model::PeriodClock &c, double) override
    {
        // A period the last run left to run out ends where this one starts.
        flush(c.since);
        pending_.clear();
        active_ |= bit_;
    }
    void stopped(const Stop &s) override
    {
        if (s.why == model::StopCause::AllFullOff && std::isfinite(s.ends)) {
            // Every output set full-off: the period in progress runs out
            // on the counts it began with, and the pins rest from its end.
            const auto end = static_cast<BusTime>(std::llround(s.ends));
            std::size_t kept = 0;
            while (kept < pending_.size() && pending_[kept].at < end)
                ++kept;
            pending_.resize(kept);
            for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
                if (signal_[n] >= 0)
                    pending_.push_back({end, n, inverted(), 0});
            rests_at_ = end;
            return;
        }
        // Stopped mid-period: what was still to come never happens.
        flush(s.at);
        pending_.clear();
        active_ &= ~bit_;
        idle(s.at);
    }

    // Before the window only the last period the window's start falls in
    // sets the levels it starts with: the ones before it are not drawn.
    void periods(const model::Run &r) override
    {
        const std::uint64_t last = r.first + r.count - 1;
        std::uint64_t k = r.first;
        if (r.clock.start(last) < static_cast<double>(from_)) {
            k = last > r.first ? last - 1 : r.first;
        } else if (r.clock.start(r.first) < static_cast<double>(from_)) {
            const std::uint64_t in = r.clock.period_at(from_);
            k = std::max(r.first, std::min(in, last) - (in > 0 ? 1 : 0));
        }
        const BusTime past = to_ < model::Bus::BUS_TIME_MAX ? to_ + 1 : to_;
        const std::uint64_t end = std::min(last + 1, r.clock.begun_before(past) + 1);
        for (; k < end; ++k) {
            const double start = r.clock.start(k);
            flush(static_cast<BusTime>(start));
            begin_period(r, k, start);
        }
    }

    // Where the last period left to run out ends: the export goes on to it.
    BusTime rests_at() const { return rests_at_; }

    // Every edge before `t`, periods started on the chip's state now.
    void advance_to(BusTime t)
    {
        periods_.run_to(t);
        flush(t);
        if (!periods_.running() && pending_.empty())
            active_ &= ~bit_;
    }

private:
    struct Edge {
        BusTime at;
        unsigned channel;
        int level;
        unsigned order;  // as made: edges at one time keep it
    };

    int inverted() const { return device_->inverted() ? 1 : 0; }

    void idle(BusTime at)
    {
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            if (signal_[n] >= 0)
                writer_.set(at, static_cast<std::size_t>(signal_[n]), inverted());
    }

    void begin_period(const model::Run &r, std::uint64_t k, double start)
    {
        const double period_ns = r.clock.period_ns;
        const auto at_count = [&](unsigned count) {
            return static_cast<BusTime>(std::llround(start + count * period_ns / PCA9685_COUNTS));
        };
        const int inv = inverted();
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            if (signal_[n] < 0)
                continue;
            const model::Channel &c = r.counts[n];
            const model::Pulse p = model::pulse_of(c, k == r.first ? r.carried[n] : model::carried_into_next(c));
            pending_.push_back({static_cast<BusTime>(std::llround(start)), n, p.high(0) ? 1 - inv : inv, 0});
            for (unsigned x : {p.carried, p.rise, p.fall})
                if (x > 0 && x < PCA9685_COUNTS)
                    pending_.push_back({at_count(x), n, p.high(x) ? 1 - inv : inv, 0});
        }
        for (unsigned i = 0; i < pending_.size(); ++i)
            pending_[i].order = i;
        std::sort(pending_.begin(), pending_.end(),
                  [](const Edge &a, const Edge &b) { return a.at < b.at || (a.at == b.at && a.order < b.order); });
    }

    void flush(BusTime before)
    {
        std::size_t i = 0;
        for (; i < pending_.size() && pending_[i].at < before; ++i)
            writer_.set(pending_[i].at, static_cast<std::size_t>(signal_[pending_[i].channel]), pending_[i].level);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    Edges &writer_;
    BusTime from_, to_;  // the window
    std::uint64_t &active_;
    std::uint64_t bit_;
    model::Periods periods_;
    BusTime rests_at_ = 0;
    const model::Pca9685 *device_ = nullptr;
    std::array<int, 16> signal_{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<Edge> pending_;
};

// SCL and SDA, bit by bit, for each transaction wholly in the window, as
// the bus model times it: every START's hold, each repeated START's set-up,
// the STOP's set-up, the bus free time, and SCL's low and high phases at
// least the speed mode's minima (UM10204 table 10).
class Wires {
public:
    Wires(Writer &w, unsigned scl_hz) : writer_(w), t_(scl_hz) {}

    // Each transfer takes exactly its modelled length and ends at its trace
    // time. Drawn up to the byte nobody acknowledged; a lost transfer is
    // drawn as one whose last write byte, or whose last read's address,
    // nobody acknowledged.
    void transaction(const model::trace::Event &e)
    {
        using model::trace::Result;
        const auto &messages = e.messages;
        std::size_t nack_at = e.wire;  // the byte drawn unacknowledged, counted on the wire
        std::size_t listed = 0;       // the bytes the messages hold, address bytes included
        for (const model::trace::Message &m : messages)
            listed += 1 + m.bytes.size();
        if (e.result == Result::AddressNack || e.result == Result::DataNack)
            nack_at = e.wire - 1;
        else if (e.result == Result::Lost && e.wire < listed)
            nack_at = e.wire - 1;  // lost part way: the last byte that went
        else if (e.result == Result::Lost)
            nack_at = messages.back().read ? e.wire - 1 - messages.back().bytes.size() : e.wire - 1;
        // One bus: a transfer stamped as overlapping the one before it
        // (two with the same time) is drawn after it.
        at_ = std::max(e.at - model::trace::on_wire(e, t_), drawn_to_) + t_.buf_ns;
        std::size_t i = 0;
        for (std::size_t m = 0; m < messages.size(); ++m) {
            const model::trace::Message &msg = messages[m];
            if (m == 0)
                start_condition();
            else
                repeated_start();
            byte(static_cast<std::uint8_t>(msg.address << 1 | msg.read), i != nack_at);
            if (i++ == nack_at)
                break;
            for (std::size_t b = 0; b < msg.bytes.size(); ++b) {
                // The master acknowledges each byte it reads but the last.
                byte(msg.bytes[b], msg.read ? b + 1 < msg.bytes.size() : i != nack_at);
                if (i++ == nack_at)
                    break;
            }
            if (i > nack_at)
                break;
        }
        stop();
        drawn_to_ = at_;
    }

private:
    enum { SCL = 0, SDA = 1 };
    void set(BusTime at, int line, int level) { writer_.set(at, line, level); }

    // SDA falls while SCL is high; SCL falls tHD;STA later.
    void start_condition()
    {
        set(at_, SDA, 0);
        at_ += t_.hd_sta_ns;
        set(at_, SCL, 0);
    }
    // An SCL low phase with SDA set in its middle, then SCL rises.
    void low_phase_then_rise(int sda)
    {
        set(at_ + t_.low_ns / 2, SDA, sda);
        at_ += t_.low_ns;
        set(at_, SCL, 1);
    }
    // SDA released in a low phase, SCL high for tSU;STA, SDA falls, and
    // tHD;STA later SCL falls.
    void repeated_start()
    {
        low_phase_then_rise(1);
        at_ += t_.su_sta_ns;
        set(at_, SDA, 0);
        at_ += t_.hd_sta_ns;
        set(at_, SCL, 0);
    }
    // One bit a clock period: SDA changes in the middle of SCL's low phase.
    void bit(int level)
    {
        set(at_ + t_.low_ns / 2, SDA, level);
        set(at_ + t_.low_ns, SCL, 1);
        at_ += t_.period_ns;
        set(at_, SCL, 0);
    }
    void byte(std::uint8_t value, bool ack)
    {
        for (int b = 7; b >= 0; --b)
            bit((value >> b) & 1);
        bit(ack ? 0 : 1);
    }
    // SDA low in a low phase, SCL high for tSU;STO, SDA rises.
    void stop()
    {
        low_phase_then_rise(0);
        at_ += t_.su_sto_ns;
        set(at_, SDA, 1);
    }

    Writer &writer_;
    model::SmbusTiming t_;
    BusTime at_ = 0;
    BusTime drawn_to_ = 0;  // the last transfer's STOP
};

}  // namespace

std::bitset<16> parse_channels(const std::string &list)
{
    std::bitset<16> channels;
    const std::string wrong = model::parse_channels(list, channels);
    if (!wrong.empty())
        throw std::invalid_argument("--channels " + list + ": " + wrong);
    return channels;
}

model::BusTime parse_timescale(const std::string &text)
{
    for (const auto &t : TIMESCALES)
        if (text == t.name)
            return t.ns;
    throw std::invalid_argument("--timescale " + text + ": one of 1ns, 10ns, 100ns, 1us, 10us and 100us is accepted");
}

model::BusTime parse_seconds(const std::string &option, const std::string &text)
{
    double s = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, s);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(s) || s < 0 || s > 9.2e9)
        throw std::invalid_argument(option + " " + text + ": a time in seconds of bus time, 0 or more, is accepted");
    return static_cast<BusTime>(std::llround(s * 1e9));
}

void write_vcd(std::FILE *trace, std::FILE *out, const Options &o, std::string *warning)
{
    if (o.from >= o.to)
        throw Refused("the window from " + std::to_string(o.from / 1e9) + " s to " + std::to_string(o.to / 1e9) +
                      " s is empty or reversed");
    const BusTime end = model::trace::end_time(trace);
    model::trace::Reader reader(trace);
    const model::trace::Header header = reader.header();
    if (o.from >= end)
        throw Refused("the trace ends at " + std::to_string(end / 1e9) + " s of bus time, before the window");
    std::vector<bool> chosen;
    try {
        chosen = model::trace::chosen_chips(header, o.chips);
    } catch (const std::invalid_argument &e) {
        throw Refused(e.what());
    }
    // The work is the PWM periods in the window: bounded before any is
    // written, at the shortest period each chip can run (PRE_SCALE 3).
    if (!o.bus) {
        double edges = 0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (!chosen[i])
                continue;
            const model::ChipSpec &c = header.chips[i];
            const double shortest_ns = 1e9 * 4 * PCA9685_COUNTS / std::max(c.oscillator_hz, c.extclk_hz);
            edges += (static_cast<double>(std::min(end, o.to) - o.from) / shortest_ns + 1) *
                     static_cast<double>(o.channels.count()) * 2;
        }
        if (edges > MAX_EDGES) {
            char says[200];
            std::snprintf(says, sizeof says,
                          "the window could hold %.3g edges, more than %.0f: choose a shorter one with --from "
                          "and --to, fewer --channels or fewer --chip",
                          edges, MAX_EDGES);
            throw Refused(says);
        }
    }
    model::trace::Event e;
    // What was left out of a trace read to its end.
    const auto read_to_end = [&] {
        if (warning)
            *warning = reader.cut();
    };

    if (o.bus) {
        Writer writer(out, o, o.timescale_ns ? o.timescale_ns : bus_tick(model::SmbusTiming(header.scl_hz)),
                      {{"pca9685", {"SCL", "SDA"}}});
        writer.preset(0, 1);  // an idle bus: both lines pulled up
        writer.preset(1, 1);
        Wires wires(writer, reader.header().scl_hz);
        const model::SmbusTiming timing(reader.header().scl_hz);
        bool past = false;
        while (!past && reader.next(e)) {
            const bool transfer = e.kind == model::trace::Kind::Transfer;
            if (transfer && e.at - model::trace::on_wire(e, timing) >= o.from && e.at <= std::min(o.to, end))
                wires.transaction(e);
            past = e.at > o.to;
        }
        if (!past)
            read_to_end();
        writer.finish(end);
        return;
    }

    // A scope a chip: one chip's is "pca9685", as a board's; of several,
    // each is named by its address.
    std::vector<std::string> names;
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
        if (o.channels[n])
            names.push_back("LED" + std::to_string(n));
    std::vector<Writer::Scope> scopes;
    std::vector<model::Replay::Listener *> listeners(chosen.size(), nullptr);
    std::vector<std::unique_ptr<Pins>> pins;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) {
            char name[32];
            std::snprintf(name, sizeof name, "pca9685_0x%02x%s", header.chips[i].address,
                          header.chips[i].clash ? "_clash" : "");
            // sigrok flattens the scopes: a signal's name says its chip too.
            if (model::trace::one_chip_form(header)) {
                scopes.push_back({"pca9685", names});
                continue;
            }
            std::vector<std::string> own;
            for (const std::string &n : names)
                own.push_back(n + std::string(name).substr(7));
            scopes.push_back({name, own});
        }
    Writer writer(out, o, o.timescale_ns ? o.timescale_ns : 100, scopes);
    Edges edges(writer, scopes.size() > 1);
    std::uint64_t active = 0;  // the pins with edges to make
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) {
            pins.push_back(std::make_unique<Pins>(edges, o, static_cast<int>(pins.size() * names.size()), active,
                                                  static_cast<unsigned>(pins.size())));
            listeners[i] = &pins.back()->listener();
        }
    model::Replay replay(reader.header(), listeners);
    for (std::size_t i = 0, k = 0; i < chosen.size(); ++i)
        if (chosen[i])
            pins[k++]->attach(replay.device(i));
    // Every chip's edges before `t`. Before the window they only set the
    // levels it starts with, in any order; within it, several chips go on
    // together a step at a time, so that the edges held for ordering stay
    // few.
    const model::SmbusTiming timing(header.scl_hz);
    BusTime done = 0;
    // What the next step may still change: from its transfer's start on
    // the wire (a byte's ACK, SLEEP's or OCH's, comes before its STOP).
    BusTime settled = 0;
    const auto each_active = [&](BusTime to) {
        for (std::uint64_t a = active; a; a &= a - 1)
            pins[static_cast<std::size_t>(__builtin_ctzll(a))]->advance_to(to);
        edges.release(std::min(to, settled));
        done = to;
    };
    const auto advance_to = [&](BusTime t) {
        if (const BusTime before_window = std::min(t, o.from); before_window > done)
            each_active(before_window);
        // Two chips or more running: a step at a time.
        while (done < t)
            each_active(active & (active - 1) ? std::min(t, done + STEP_NS) : t);
    };
    // Periods begin on the chip's state before each event; the writer
    // keeps to the window.
    // Past the end read from the last line (a trace still being written,
    // or one whose times go back there) lines are read, not drawn: the
    // work stays what the bound above allowed, and a bad line is found.
    bool past = false;
    while (!past && reader.next(e)) {
        if (e.at > end) {
            past = e.at > o.to;
            continue;
        }
        replay.advance(e.at);
        // Up to the transfer's start on the wire; what its bytes change
        // the chip says as it takes each (changing()), and the periods
        // after its STOP run on what it left.
        settled = e.kind == model::trace::Kind::Transfer ? e.at - model::trace::on_wire(e, timing) : e.at;
        advance_to(std::max(settled, done));
        past = e.at > o.to;
        if (!past)
            replay.step(e);
    }
    if (!past)
        read_to_end();
    settled = model::Bus::BUS_TIME_MAX;
    // A period the outputs' last full-off left to run out is drawn to its end.
    BusTime last = end;
    for (const auto &p : pins)
        last = std::max(last, p->rests_at());
    advance_to(std::min(last == end ? end : last + 1, o.to));
    edges.release(model::Bus::BUS_TIME_MAX);
    writer.finish(last);
}

}  // namespace vcd
