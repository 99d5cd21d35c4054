// The calls a program blocks in between two transfers, in its place: each
// runs as it would, and the wall time it took is a wait the bus idles
// through (see bus_time.h). Nothing here changes what the call does.
#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include "preload/bus_time.h"
#include "preload/controller.h"
#include "interpose/libc.h"

namespace vpca {

namespace {

// Runs the C library's own call, timed; errno as the call left it.
template <typename Real, typename... A>
auto timed(const libc::Function<Real> &real, A... args)
{
    const std::int64_t from = monotonic_ns();
    const auto rc = real(args...);
    const int saved = errno;
    waited(monotonic_ns() - from);
    errno = saved;
    return rc;
}

}  // namespace
}  // namespace vpca

using namespace vpca;

VPCA_EXPORT int select(int n, fd_set *r, fd_set *w, fd_set *x, timeval *t) { return timed(libc::select, n, r, w, x, t); }
VPCA_EXPORT int pselect(int n, fd_set *r, fd_set *w, fd_set *x, const timespec *t, const sigset_t *m)
{
    return timed(libc::pselect, n, r, w, x, t, m);
}
VPCA_EXPORT int poll(pollfd *fds, nfds_t n, int ms) { return timed(libc::poll, fds, n, ms); }
VPCA_EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *t, const sigset_t *m)
{
    return timed(libc::ppoll, fds, n, t, m);
}
VPCA_EXPORT int epoll_wait(int fd, epoll_event *e, int n, int ms) { return timed(libc::epoll_wait, fd, e, n, ms); }
VPCA_EXPORT int epoll_pwait(int fd, epoll_event *e, int n, int ms, const sigset_t *m)
{
    return timed(libc::epoll_pwait, fd, e, n, ms, m);
}
VPCA_EXPORT int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) { return timed(libc::cond_wait, c, m); }
VPCA_EXPORT int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *t)
{
    return timed(libc::cond_timedwait, c, m, t);
}
VPCA_EXPORT int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock, const timespec *t)
{
    return timed(libc::cond_clockwait, c, m, clock, t);
}
VPCA_EXPORT int sem_wait(sem_t *s) { return timed(libc::sem_wait, s); }
VPCA_EXPORT int sem_timedwait(sem_t *s, const timespec *t) { return timed(libc::sem_timedwait, s, t); }
VPCA_EXPORT int sem_clockwait(sem_t *s, clockid_t clock, const timespec *t)
{
    return timed(libc::sem_clockwait, s, clock, t);
}
VPCA_EXPORT int sigtimedwait(const sigset_t *set, siginfo_t *info, const timespec *t)
{
    return timed(libc::sigtimedwait, set, info, t);
}
VPCA_EXPORT int sigwaitinfo(const sigset_t *set, siginfo_t *info) { return timed(libc::sigwaitinfo, set, info); }
VPCA_EXPORT int pause() { return timed(libc::pause); }
VPCA_EXPORT int sigsuspend(const sigset_t *set) { return timed(libc::sigsuspend, set); }
