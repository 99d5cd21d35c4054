#include "supervisor/live_view.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "pca9685/registers.h"
#include "model/report.h"

namespace vpca {

using model::Bus;
using model::Channel;
using model::Outputs;
using model::Pca9685;
using model::flag_legend;
using model::mode1_flags;
using model::mode2_flags;
using model::outputs_text;

namespace {

constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(200);
const char ENTER[] = "\x1b[?1049h\x1b[?25l";  // alternate screen, cursor hidden
const char LEAVE[] = "\x1b[?25h\x1b[?1049l";

// The one view's terminal and whether it shows the alternate screen, for
// a stop (Ctrl-Z) that comes while it draws; and, where it reads keys, the
// terminal's modes as it found them, and whether they are changed now.
std::atomic<int> view_tty{-1};
std::atomic<bool> entered{false};
termios found_modes{};
std::atomic<int> keys_tty{-1};
std::atomic<bool> keys_taken{false};

// The terminal's modes set, with SIGTTOU held off: a process group that
// has just been put in the background (bg) would otherwise stop on it.
void set_modes(int fd, const termios &t)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(fd, TCSANOW, &t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Keys as typed, unechoed, without waiting for a line; Ctrl-C and Ctrl-Z
// still signal. Given back as found.
void take_keys_mode(int fd)
{
    if (fd == -1 || keys_taken.exchange(true))
        return;
    termios t = found_modes;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    set_modes(fd, t);
    // A stop (Ctrl-Z) that gave them back while they were being set (its
    // handler runs on the supervisor's main thread) has the last word.
    if (!keys_taken.load())
        set_modes(fd, found_modes);
}
// From a signal handler too: tcsetattr is async-signal-safe.
void give_keys_back(int fd)
{
    if (fd != -1 && keys_taken.exchange(false))
        set_modes(fd, found_modes);
}

// The supervisor ending on an exception it did not catch: the terminal as
// it was, first.
std::terminate_handler next_terminate = nullptr;
[[noreturn]] void terminate_with_terminal_back()
{
    LiveView::leave_for_stop();
    if (next_terminate)
        next_terminate();
    std::abort();
}

// Writes the whole of it, in the background too: with SIGTTOU blocked a
// write to the terminal goes through even under `stty tostop`.
void write_all(int fd, const char *text, std::size_t size, bool even_in_background)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    if (even_in_background)
        pthread_sigmask(SIG_BLOCK, &ttou, &old);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (even_in_background)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void leave(int fd)
{
    give_keys_back(keys_tty);
    if (fd != -1 && entered.exchange(false))
        write_all(fd, LEAVE, sizeof LEAVE - 1, true);
}

bool locale_is_utf8()
{
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return std::strstr(value, "UTF-8") || std::strstr(value, "utf8") || std::strstr(value, "UTF8");
    }
    return false;
}

// A bar of `width` cells filled to `fraction`, in eighths of a cell where
// the terminal can show block characters.
std::string bar(double fraction, unsigned width, bool utf8)
{
    static const char *const eighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    if (fraction < 0)
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    const unsigned total = static_cast<unsigned>(fraction * width * 8 + 0.5);
    std::string out;
    unsigned cells = 0;
    for (; cells < total / 8; ++cells)
        out += utf8 ? "█" : "#";
    if (cells < width && total % 8) {
        out += utf8 ? eighths[total % 8] : (total % 8 >= 4 ? "+" : " ");
        ++cells;
    }
    out.append(width - cells, utf8 ? ' ' : '.');
    return out;
}

}  // namespace

std::unique_ptr<LiveView> LiveView::start(std::mutex &lock, const model::Bus &bus, bool paced, bool keys)
{
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty == -1)
        return nullptr;
    if (!isatty(tty)) {
        close(tty);
        return nullptr;
    }
    // Keys are of use only on a bus of several chips.
    int in = -1;
    if (keys && bus.chip_count() > 1) {
        in = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (in != -1 && tcgetattr(in, &found_modes) != 0) {
            close(in);
            in = -1;
        }
    }
    return std::unique_ptr<LiveView>(new LiveView(tty, in, lock, bus, paced));
}

LiveView::LiveView(int tty, int keys, std::mutex &lock, const model::Bus &bus, bool paced)
    : tty_(tty), keys_(keys), bus_lock_(lock), bus_(bus), paced_(paced), utf8_(locale_is_utf8())
{
    view_tty = tty;
    keys_tty = keys;
    if (!next_terminate)
        next_terminate = std::set_terminate(terminate_with_terminal_back);
    // Ctrl-Z's signal is the main thread's: its handler gives the terminal
    // back there, never in the middle of a frame. (SIGTTOU stays the
    // view's: a frame written from the background is not.)
    sigset_t job, old;
    sigemptyset(&job);
    for (int sig : {SIGTSTP, SIGTTIN})
        sigaddset(&job, sig);
    pthread_sigmask(SIG_BLOCK, &job, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LiveView::leave_for_stop() { leave(view_tty); }

bool LiveView::foreground() const { return tcgetpgrp(tty_) == getpgrp(); }

LiveView::~LiveView() { stop(); }

void LiveView::stop()
{
    {
        std::lock_guard<std::mutex> guard(stop_lock_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    leave(tty_);
    view_tty = -1;
    keys_tty = -1;
    close(tty_);
    if (keys_ != -1)
        close(keys_);
}

void LiveView::put(const std::string &text) { write_all(tty_, text.data(), text.size(), false); }

void LiveView::run()
{
    using clock = std::chrono::steady_clock;
    std::uint64_t last_count = 0;
    auto last_time = clock::now();
    double per_second = 0;
    std::unique_lock<std::mutex> guard(stop_lock_);
    while (!stopping_) {
        guard.unlock();
        std::unique_ptr<Bus> snapshot;
        {
            std::lock_guard<std::mutex> bus_guard(bus_lock_);
            snapshot.reset(new Bus(bus_));
        }
        const auto now = clock::now();
        const double seconds = std::chrono::duration<double>(now - last_time).count();
        if (seconds >= 0.5) {
            per_second = (snapshot->transfers() - last_count) / seconds;
            last_count = snapshot->transfers();
            last_time = now;
        }
        // Drawn only in the foreground; back there (fg after Ctrl-Z), the
        // alternate screen first.
        if (foreground()) {
            if (!entered.exchange(true))
                put(ENTER);
            take_keys_mode(keys_);
            draw(*snapshot, per_second);
        }
        guard.lock();
        wake_.wait_for(guard, FRAME_INTERVAL, [this] { return stopping_; });
    }
}

namespace {

// The first `cells` cells of a line (a UTF-8 character is one cell).
std::string fit(const std::string &line, unsigned cells)
{
    std::size_t at = 0;
    for (unsigned n = 0; at < line.size(); ++at)
        if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && n++ == cells)
            break;
    return line.substr(0, at);
}

// As many whole entries of a "; "-joined list as fit in `cells` (the
// legend is ASCII): an entry cut within would read as another word.
std::string whole_entries(const std::string &list, unsigned cells)
{
    if (list.size() <= cells)
        return list;
    const std::size_t cut = list.rfind("; ", cells);
    return cut == std::string::npos ? std::string() : list.substr(0, cut);
}

}  // namespace

void LiveView::take_keys(std::size_t chips)
{
    using clock = std::chrono::steady_clock;
    char typed[32];
    const ssize_t n = keys_ == -1 ? 0 : read(keys_, typed, sizeof typed);
    for (ssize_t i = 0; i < n; ++i) {
        if (typed[i] == 'n' || typed[i] == '\t' || typed[i] == ' ')
            selected_ = (selected_ + 1) % chips;
        else if (typed[i] == 'p')
            selected_ = (selected_ + chips - 1) % chips;
    }
    // No keys: the next chip every few seconds.
    if (keys_ == -1 && clock::now() - selected_at_ >= std::chrono::seconds(4)) {
        selected_ = (selected_ + 1) % chips;
        selected_at_ = clock::now();
    }
    selected_ %= chips;
}

void LiveView::note_changes(const model::Bus &bus)
{
    counts_.resize(bus.chip_count());
    changed_.resize(bus.chip_count());
    for (std::size_t i = 0; i < bus.chip_count(); ++i)
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
            const unsigned high = bus.chip(i).channel(n).high_counts;
            if (high != counts_[i][n]) {
                char text[48];
                std::snprintf(text, sizeof text, "LED%u to %.3f ms at %.1f s", n, bus.chip(i).high_time_us(n) / 1000,
                              bus.now() / 1e9);
                changed_[i] = text;
                counts_[i][n] = high;
            }
        }
}

std::string LiveView::mode_line(const Pca9685 &d)
{
    char line[256];
    std::snprintf(line, sizeof line, "MODE1 0x%02x %-22s MODE2 0x%02x %s", d.mode1(), mode1_flags(d.mode1()).c_str(),
                  d.reg(PCA9685_MODE2), mode2_flags(d.reg(PCA9685_MODE2)).c_str());
    return line;
}

void LiveView::channel_lines(const Pca9685 &d, unsigned width, std::vector<std::string> &lines) const
{
    char line[256];
    for (unsigned n = 0; n < PCA9685_CHANNELS; ++n) {
        const Channel c = d.channel(n);
        const double fraction = static_cast<double>(c.high_counts) / PCA9685_COUNTS;
        // Never written is not the same as switched off. The high time in
        // ms, as a servo's pulse is given.
        std::snprintf(line, sizeof line, "LED%-2u |%s| %6.3f ms %6.2f%%%s", n, bar(fraction, width, utf8_).c_str(),
                      d.high_time_us(n) / 1000, 100 * fraction,
                      !d.written(n) ? " never written" : c.full_off ? " full-off" : c.full_on ? " full-on" : "");
        lines.push_back(line);
    }
}

// A bus of several chips: a line a chip, as many as the terminal has rows
// for around the one shown, then that one's registers and channels.
void LiveView::draw_bus(const model::Bus &bus, double per_second, unsigned width, unsigned rows,
                        std::vector<std::string> &lines)
{
    const std::size_t chips = bus.chip_count();
    take_keys(chips);
    note_changes(bus);
    char line[256];
    std::snprintf(line, sizeof line, "virtual PCA9685 bus of %zu chips   SCL %u kHz %s   bus time %10.3f s", chips,
                  bus.scl_hz() / 1000, paced_ ? "paced" : "unpaced", bus.now() / 1e9);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "transactions %12llu   %8.0f /s   failed %llu",
                  static_cast<unsigned long long>(bus.transfers()), per_second,
                  static_cast<unsigned long long>(bus.failures()));
    lines.push_back(line);
    // Two header lines, the chip's two, its sixteen channels and the key.
    const unsigned fixed = 2 + 2 + PCA9685_CHANNELS + 1;
    const std::size_t overview = rows > fixed ? std::min<std::size_t>(rows - fixed, chips) : 1;
    const std::size_t first = std::min(selected_ >= overview / 2 ? selected_ - overview / 2 : 0, chips - overview);
    for (std::size_t i = first; i < first + overview; ++i) {
        const Pca9685 &c = bus.chip(i);
        unsigned running = 0;
        for (unsigned n = 0; n < PCA9685_CHANNELS; ++n)
            running += c.outputs(bus.now()) == Outputs::Running && c.channel(n).high_counts != 0;
        std::snprintf(line, sizeof line, "%s0x%02x%s %8.2f Hz %2u running  %s", i == selected_ ? "> " : "  ",
                      bus.spec(i).address, bus.spec(i).clash ? "!" : " ", c.frequency_hz(), running,
                      changed_[i].empty() ? "nothing written yet" : changed_[i].c_str());
        lines.push_back(line);
    }
    const Pca9685 &d = bus.chip(selected_);
    std::snprintf(line, sizeof line, "chip 0x%02x%s  osc %.3f MHz  PRE_SCALE %u  %.2f Hz  outputs %s", bus.spec(selected_).address,
                  bus.spec(selected_).clash ? " (clash)" : "", d.clock_hz() / 1e6, d.reg(PCA9685_PRESCALE),
                  d.frequency_hz(), outputs_text(d.outputs(bus.now())));
    lines.push_back(line);
    lines.push_back(mode_line(d));
    channel_lines(d, width, lines);
    lines.push_back(keys_ != -1 ? "n, p: the next chip, the one before; Ctrl-C ends it"
                                : "the next chip in a few seconds; Ctrl-C ends it");
}

void LiveView::draw(const model::Bus &bus, double per_second)
{
    const Pca9685 &d = bus.device();
    const Outputs outputs = d.outputs(bus.now());
    winsize ws{};
    unsigned columns = 80, rows = 24;
    if (ioctl(tty_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        columns = ws.ws_col;
        rows = ws.ws_row;
    }
    // A channel's line is its bar and 40 cells more.
    const unsigned width = columns >= 48 ? (columns - 40 > 64 ? 64 : columns - 40) : 8;

    // The header first, always; the flags' legend and the last line only
    // where the terminal has the rows.
    std::vector<std::string> lines;
    char line[256];
    if (bus.chip_count() > 1) {
        draw_bus(bus, per_second, width, rows, lines);
        return put_frame(lines, columns, rows);
    }
    std::snprintf(line, sizeof line, "virtual PCA9685 at 0x%02x   SCL %u kHz %s   bus time %10.3f s",
                  bus.address(), bus.scl_hz() / 1000, paced_ ? "paced" : "unpaced", bus.now() / 1e9);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "PRE_SCALE %3u   clock %.3f MHz   output %.2f Hz   period %.3f ms",
                  d.reg(PCA9685_PRESCALE), d.clock_hz() / 1e6, d.frequency_hz(), d.period_us() / 1000);
    lines.push_back(line);
    lines.push_back(mode_line(d));
    const std::string legend = flag_legend(d.mode1(), d.reg(PCA9685_MODE2));
    const bool room = rows >= 6 + PCA9685_CHANNELS + 2;
    if (room)
        lines.push_back(whole_entries(legend, columns));
    std::snprintf(line, sizeof line, "outputs %s", outputs_text(outputs));
    lines.push_back(line);
    std::snprintf(line, sizeof line, "transactions %12llu   %8.0f /s   failed %llu",
                  static_cast<unsigned long long>(bus.transfers()), per_second,
                  static_cast<unsigned long long>(bus.failures()));
    lines.push_back(line);
    channel_lines(d, width, lines);
    if (room)
        lines.push_back("Ctrl-C ends it; a board's outputs stay as left (all off: ALL_LED_OFF_H 0x10)");
    put_frame(lines, columns, rows);
}

void LiveView::put_frame(const std::vector<std::string> &lines, unsigned columns, unsigned rows)
{
    // A new size: drawn afresh. No line is wider than the terminal and no
    // newline follows the last row, so nothing wraps or scrolls.
    std::string frame = columns != last_columns_ || rows != last_rows_ ? "\x1b[H\x1b[2J" : "\x1b[H";
    last_columns_ = columns;
    last_rows_ = rows;
    for (std::size_t i = 0; i < lines.size() && i < rows; ++i) {
        if (i)
            frame += '\n';
        frame += fit(lines[i], columns);
        frame += "\x1b[K";
    }
    frame += "\x1b[J";
    put(frame);
}

}  // namespace vpca
