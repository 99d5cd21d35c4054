// The program's memory as the kernel reaches it (copy_from_user and
// copy_to_user): exactly the bytes asked for, and a pointer the program
// could not read or write is EFAULT, never a crash in the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vpca {

// What lies between the frame of the program's call and the top of the
// thread's stack is in use by the program, so mapped: most programs pass
// what they hand the kernel from there, and it is copied without a system
// call. Anything else is copied through the kernel.
struct UserWindow {
    std::uintptr_t low = 0, high = 0;  // none while low is 0
};
extern __attribute__((tls_model("initial-exec"))) thread_local UserWindow user_window;

// The window for the time of one of the program's calls.
class ProgramCall {
public:
    explicit ProgramCall(const void *frame);
    ~ProgramCall() { user_window = outer_; }
    ProgramCall(const ProgramCall &) = delete;
    ProgramCall &operator=(const ProgramCall &) = delete;

private:
    UserWindow outer_;
};
#define VPCA_PROGRAM_CALL const vpca::ProgramCall program_call_(__builtin_frame_address(0))

// Through the kernel: false when the program's side cannot be read (or
// written).
bool copy_slowly(void *to, const void *from, std::size_t n, bool out);

inline bool in_window(const void *p, std::size_t n)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return user_window.low && at >= user_window.low && at <= user_window.high && n <= user_window.high - at;
}

// False when [from, from + n) of the program cannot be read.
inline bool copy_in(void *to, const void *from, std::size_t n)
{
    if (n && in_window(from, n)) {
        std::memcpy(to, from, n);
        return true;
    }
    return copy_slowly(to, from, n, false);
}

// False when [to, to + n) of the program cannot be written.
inline bool copy_out(void *to, const void *from, std::size_t n)
{
    if (n && in_window(to, n)) {
        std::memcpy(to, from, n);
        return true;
    }
    return copy_slowly(to, from, n, true);
}

}  // namespace vpca
