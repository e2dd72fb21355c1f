// A dead run's reply FIFO taken over: locked, its request left to the
// launcher to read, then removed, so that the path is free for ours.
#include "leftover.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "our_fifo.h"
#include "paths.h"
#include "signals.h"
#include "state.h"

namespace {

// The reply path in the held folder names the file `fd` holds. While it is
// held, its inode cannot pass to another file, so device and inode tell it.
bool names_the_held(int fd)
{
    struct stat held {};
    struct stat at {};
    return fstat(fd, &held) == 0 && look_at(G_signal_state.dir_fd, reply_name, at) &&
           same_fifo(fifo_id(at), fifo_id(held));
}

// Bytes unread in the request FIFO while a launcher reads it are the request
// of the run that died: written after them, ours would be read as part of
// it. They are left to the launcher alone, with that run's FIFO still in
// place, so that a launcher that notes whose FIFO stood there when a request
// began sees two callers if ours joins it all the same.
void let_the_dead_request_be_read(const RequestPlace &place)
{
    struct stat st {};
    if (fstatat(place.dir, place.name, &st, place.stat_nofollow) != 0 || !S_ISFIFO(st.st_mode))
        return; // no launcher's FIFO to look into: the request step says so
    // A launcher that grants turns reads that request in the dead run's turn,
    // and grants ours only once it is over.
    if (grants_turns(st))
        return;
    for (;;) {
        // A look from the reading side: a writer coming and going would be
        // an empty request to the launcher.
        const int fd = openat(place.dir, place.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | place.nofollow);
        int unread = 0;
        // Nothing unread, or no telling: nothing to wait for.
        const bool pending = fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
        if (fd >= 0)
            (void)close(fd); // nothing read
        if (!pending)
            return;
        const timespec pause{0, 1000000};
        (void)poll_letting_signals_in(nullptr, 0, &pause); // a pause: its end is all it tells
    }
}

} // namespace

// A FIFO at the reply path is a dead run's only if we can take its lock: a
// live run that could not lock the folder holds it, as its keeper does
// after it (a run that locked the folder keeps newcomers out). One newcomer
// alone can, and it removes the FIFO before it lets go. Opening it lets go
// a launcher blocked on it for that run's answer, dropped with it. One we
// cannot open is another user's, maybe a live run's: it stays.
bool take_leftover(int &leftover_fd, const RequestPlace &place)
{
    const int dir = G_signal_state.dir_fd;
    struct stat st {};
    // Looked at first, so that nothing but a FIFO is ever opened there.
    if (!look_at(dir, reply_name, st) || !S_ISFIFO(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    leftover_fd = openat(dir, reply_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    // Locked, then looked at again: what the path names now is what we
    // hold the lock on, and stays there until we remove it.
    if (leftover_fd < 0 || flock(leftover_fd, LOCK_EX | LOCK_NB) != 0 || !names_the_held(leftover_fd)) {
        if (leftover_fd >= 0)
            (void)close(leftover_fd); // a read side: nothing read
        leftover_fd = -1;
        errno = EEXIST; // a live run's, or no telling
        return false;
    }
    let_the_dead_request_be_read(place);
    return unlinkat(dir, reply_name, 0) == 0;
}
