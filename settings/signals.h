// Which signals end a process by their default action: the ones a stop
// point may end a program by, and the ones a command may die of.
#pragma once

#include <csignal>

namespace vpca {

inline bool ends_a_process(int sig)
{
    switch (sig) {
    case SIGCHLD: case SIGCONT: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
    case SIGWINCH:
        return false;
    default: return sig > 0 && sig < NSIG;
    }
}

}  // namespace vpca
