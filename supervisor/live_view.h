// The supervisor's live view of the command's chip on the controlling terminal: the
// sixteen channels as bars of their high time, the frequency, the MODE1
// flags, transactions per second and bus time, redrawn a few times a second.
// On a bus of several chips, a line for each chip (its address, frequency,
// how many channels run, what changed last) as many as fit, and one chip's
// channels in full: n (or Tab, space) and p move between chips where the
// view may take the terminal's keys (the exerciser reads none), and
// otherwise the chip shown changes every few seconds.
// It draws on /dev/tty, never on the program's standard output, and only
// while its process group owns the terminal: a background run neither draws
// over the shell nor stops on its first frame.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/bus.h"

namespace vpca {

class LiveView {
public:
    // Null when the process has no terminal to draw on. The view reads the
    // bus under `lock`, which the bus's writer holds for every transaction.
    // `keys`: the view may read the terminal's keys (no program of the
    // command reads them), and sets it to pass them at once, unechoed,
    // while it draws.
    static std::unique_ptr<LiveView> start(std::mutex &lock, const model::Bus &bus, bool paced, bool keys = false);
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // Stops drawing and gives the terminal back as it was.
    void stop();
    // From a signal handler, about to stop (Ctrl-Z): leaves the alternate
    // screen and shows the cursor. The next frame comes back.
    static void leave_for_stop();

private:
    LiveView(int tty, int keys, std::mutex &lock, const model::Bus &bus, bool paced);
    void run();
    void draw(const model::Bus &bus, double per_second);
    void draw_bus(const model::Bus &bus, double per_second, unsigned width, unsigned rows,
                  std::vector<std::string> &lines);
    // The MODE1 and MODE2 line, and a chip's sixteen bars `width` cells wide.
    static std::string mode_line(const model::Pca9685 &d);
    void channel_lines(const model::Pca9685 &d, unsigned width, std::vector<std::string> &lines) const;
    void take_keys(std::size_t chips);
    void note_changes(const model::Bus &bus);
    void put_frame(const std::vector<std::string> &lines, unsigned columns, unsigned rows);
    void put(const std::string &text);
    bool foreground() const;

    int tty_;
    int keys_;  // the terminal, read for keys; -1: none
    std::mutex &bus_lock_;
    const model::Bus &bus_;
    bool paced_;
    bool utf8_;
    unsigned last_columns_ = 0, last_rows_ = 0;  // the terminal's size at the last frame
    // A bus of several chips: the one shown in full, when it last changed
    // by itself, each chip's counts at the last frame and what changed last.
    std::size_t selected_ = 0;
    std::chrono::steady_clock::time_point selected_at_ = std::chrono::steady_clock::now();
    std::vector<std::array<unsigned, 16>> counts_;
    std::vector<std::string> changed_;
    std::mutex stop_lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vpca
