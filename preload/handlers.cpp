// The calls that set a signal's action, watched and passed on unchanged.
#include "preload/handlers.h"

#include <csignal>

#include "preload/controller.h"
#include "preload/libc.h"

namespace vpca {

std::atomic<bool> program_has_handlers{false};

void handler_set(void (*handler)(int))
{
    if (handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR)
        program_has_handlers.store(true, std::memory_order_release);
}

}  // namespace vpca

using namespace vpca;

VPCA_EXPORT int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (act)
        handler_set(act->sa_handler);  // sa_sigaction shares its place
    return libc::sigaction(sig, act, old);
}
VPCA_EXPORT sighandler_t signal(int sig, sighandler_t handler)
{
    handler_set(handler);
    return libc::signal(sig, handler);
}
VPCA_EXPORT sighandler_t sysv_signal(int sig, sighandler_t handler)
{
    handler_set(handler);
    return libc::sysv_signal(sig, handler);
}
VPCA_EXPORT sighandler_t bsd_signal(int sig, sighandler_t handler)
{
    handler_set(handler);
    return libc::bsd_signal(sig, handler);
}
VPCA_EXPORT sighandler_t sigset(int sig, sighandler_t handler)
{
    handler_set(handler);
    return libc::sigset(sig, handler);
}
