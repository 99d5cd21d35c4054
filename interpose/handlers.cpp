// The calls that set a signal's action, watched and passed on unchanged.
#include "interpose/handlers.h"

#include <csignal>

#include "interpose/backend.h"
#include "interpose/libc.h"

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
namespace {
// The calls that take a signal and its handler, alike.
template <typename Real>
sighandler_t watched(const Real &real, int sig, sighandler_t handler)
{
    handler_set(handler);
    return real(sig, handler);
}
}  // namespace

VPCA_EXPORT sighandler_t signal(int sig, sighandler_t handler) { return watched(libc::signal, sig, handler); }
VPCA_EXPORT sighandler_t sysv_signal(int sig, sighandler_t handler) { return watched(libc::sysv_signal, sig, handler); }
VPCA_EXPORT sighandler_t bsd_signal(int sig, sighandler_t handler) { return watched(libc::bsd_signal, sig, handler); }
VPCA_EXPORT sighandler_t sigset(int sig, sighandler_t handler) { return watched(libc::sigset, sig, handler); }
