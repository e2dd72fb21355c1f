// The request FIFO's writers as the kernel tells them apart (fanotify:
// events of two processes never merge): counted, never judged here.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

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
