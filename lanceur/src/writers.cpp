// The link's log, its one wait (or, on a link that does not block, what
// lanceur_fd holds in its place), and the request FIFO's writers as the
// kernel tells them apart (fanotify: events of two processes never merge).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

// printf's form, through vsnprintf: the library takes nothing of the C++
// run time, so that C programs link it.
void Log::say(const char *format, ...) const // NOLINT(cert-dcl50-cpp)
{
    char text[640];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args); // a longer line is cut, not lost
    va_end(args);
    if (line != nullptr)
        line(context, text);
    else
        (void)fprintf(stderr, "lanceur: %s\n", text); // a log that cannot be written is no reason to stop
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

bool watch_writers(lanceur_link &l)
{
    // Told by file handles, as a user may: no event opens the FIFO.
    l.writers = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
    if (l.writers < 0)
        return false;
    // The FIFO we hold, whatever the path names by now: its writes, and the
    // closes of its writing sides, which no writer can do without.
    if (fanotify_mark(l.writers, FAN_MARK_ADD, FAN_MODIFY | FAN_CLOSE_WRITE, l.reading, nullptr) != 0) {
        const int err = errno;
        (void)close(l.writers); // nothing queued in it yet
        l.writers = -1;
        errno = err;
        return false;
    }
    return true;
}

namespace {

// Reads the writers' events queued so far: how many, and whether any were lost.
void take_events(const lanceur_link &l, int &events, bool &lost)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(l.writers, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lost = lost || (n < 0 && errno != EAGAIN); // EAGAIN: all taken in
            return;
        }
        // Each event is copied out: with its file handle after it, the next
        // one need not stand where its 64-bit mask may be read in place.
        fanotify_event_metadata ev{};
        for (std::size_t at = 0; at + sizeof ev <= static_cast<std::size_t>(n); at += ev.event_len) {
            memcpy(&ev, buf + at, sizeof ev);
            if (ev.event_len < sizeof ev) { // no event is shorter: the rest cannot be read
                lost = true;
                break;
            }
            if (ev.fd >= 0)
                (void)close(ev.fd); // none is given with file handles; should one come, it is not ours to keep
            lost = lost || (ev.mask & FAN_Q_OVERFLOW) != 0;
            ++events;
        }
    }
}

} // namespace

void forget_writers(lanceur_link &l)
{
    int events = 0;
    bool lost = false;
    if (l.writers >= 0)
        take_events(l, events, lost);
}

void count_writers(lanceur_link &l, Gathered &g)
{
    if (l.writers < 0)
        return; // g.writers stays -1: not told
    int events = 0;
    take_events(l, events, g.lost);
    g.writers = events;
}

} // namespace lanceur_impl
