// The supervisor's live view of the command's chip on the controlling terminal: the
// sixteen channels as bars of their high time, the frequency, the MODE1
// flags, transactions per second and bus time, redrawn a few times a second.
// It draws on /dev/tty, never on the program's standard output, and only
// while its process group owns the terminal: a background run neither draws
// over the shell nor stops on its first frame.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "model/bus.h"

namespace vpca {

class LiveView {
public:
    // Null when the process has no terminal to draw on. The view reads the
    // bus under `lock`, which the bus's writer holds for every transaction.
    static std::unique_ptr<LiveView> start(std::mutex &lock, const model::Bus &bus, bool paced);
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // Stops drawing and gives the terminal back as it was.
    void stop();
    // From a signal handler, about to stop (Ctrl-Z): leaves the alternate
    // screen and shows the cursor. The next frame comes back.
    static void leave_for_stop();

private:
    LiveView(int tty, std::mutex &lock, const model::Bus &bus, bool paced);
    void run();
    void draw(const model::Bus &bus, double per_second);
    void put(const std::string &text);
    bool foreground() const;

    int tty_;
    std::mutex &bus_lock_;
    const model::Bus &bus_;
    bool paced_;
    bool utf8_;
    unsigned last_columns_ = 0, last_rows_ = 0;  // the terminal's size at the last frame
    std::mutex stop_lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vpca
