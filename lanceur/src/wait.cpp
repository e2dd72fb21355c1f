// The link's one wait, on the stops and what a step asks for; on a link
// that does not block, the set lanceur_fd gives in its place. It decides
// nothing: the steps look again at what woke them.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

bool make_events(lanceur_link &l)
{
    if (l.events >= 0)
        return true;
    l.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (l.timer >= 0)
        l.events = epoll_create1(EPOLL_CLOEXEC);
    if (l.events >= 0)
        return true;
    const int err = errno;
    if (l.timer >= 0)
        (void)close(l.timer); // never armed
    l.timer = -1;
    l.log.say("attente sans blocage: %s", strerror(err));
    errno = err;
    return false;
}


namespace {

// Puts into `events` the descriptors of the wait not made, and its bound
// on the timer, in place of what it held: 0, or -1 with errno.
int watch(lanceur_link &l, const pollfd (&p)[4], int timeout_ms)
{
    const int ms = timeout_ms > 0 ? timeout_ms : 1; // a zero would disarm it
    const itimerspec at{{0, 0}, {ms / 1000, static_cast<long>(ms % 1000) * 1000000L}};
    if (timeout_ms >= 0 && timerfd_settime(l.timer, 0, &at, nullptr) != 0)
        return -1;
    watch_nothing(l);
    const int wanted[5] = {p[0].fd, p[1].fd, p[2].fd, p[3].fd, timeout_ms >= 0 ? l.timer : -1};
    for (int i = 0; i < 5; ++i) {
        // Errors and hang-ups are always told; POLLOUT is never waited here.
        epoll_event ev{};
        ev.events = i == 1 || i == 2 ? ((p[i].events & POLLIN) != 0 ? EPOLLIN : 0U) : static_cast<std::uint32_t>(EPOLLIN);
        ev.data.fd = wanted[i];
        if (wanted[i] >= 0 && epoll_ctl(l.events, EPOLL_CTL_ADD, wanted[i], &ev) != 0)
            return -1;
        l.watched[i] = wanted[i];
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

void watch_nothing(lanceur_link &l)
{
    for (int &fd : l.watched) {
        // One closed since has left the set with its last descriptor: ENOENT.
        if (fd >= 0)
            (void)epoll_ctl(l.events, EPOLL_CTL_DEL, fd, nullptr);
        fd = -1;
    }
}

int wait_for(lanceur_link &l, Woke &woke, bool folder, int timeout_ms)
{
    const long long deadline = now_ms() + timeout_ms;
    const bool defer = l.nonblocking && !woke.here;
    for (;;) {
        pollfd p[4] = {{l.stops, POLLIN, 0}, woke.fds[0], woke.fds[1], {folder ? l.folder : -1, POLLIN, 0}};
        const int left = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        const int n = poll(p, 4, defer ? 0 : left);
        if (n == 0 && defer && left != 0)
            return watch(l, p, left); // -1, EAGAIN: lanceur_fd tells when to call again
        if (n > 0 && p[0].revents != 0) {
            errno = EINTR;
            return -1;
        }
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0) {
            woke.fds[0].revents = p[1].revents;
            woke.fds[1].revents = p[2].revents;
            woke.folder = p[3].revents != 0;
            return 1;
        }
        if (n == 0)
            return 0;
        // A signal of the program's that is no stop: wait on.
    }
}

} // namespace lanceur_impl
