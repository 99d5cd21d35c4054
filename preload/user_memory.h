// The program's memory as the kernel reaches it (copy_from_user and
// copy_to_user): exactly the bytes asked for, and a pointer the program
// could not read or write is EFAULT, never a crash in the controller.
#pragma once

#include <cstddef>

namespace vpca {

// Where the program's own frames begin, for the time of one of its calls:
// what lies between there and the top of the thread's stack is in use by
// the program, so mapped, and is copied without a system call (most
// programs pass what they hand the kernel from there).
class ProgramCall {
public:
    explicit ProgramCall(const void *frame);
    ~ProgramCall();
    ProgramCall(const ProgramCall &) = delete;
    ProgramCall &operator=(const ProgramCall &) = delete;

private:
    const void *outer_;
};
#define VPCA_PROGRAM_CALL const vpca::ProgramCall program_call_(__builtin_frame_address(0))

// False when [from, from + n) of the program cannot be read.
bool copy_in(void *to, const void *from, std::size_t n);

// False when [to, to + n) of the program cannot be written.
bool copy_out(void *to, const void *from, std::size_t n);

// The process's id changed (fork).
void user_memory_forked();

}  // namespace vpca
