// The reply FIFO, every step taken from its folder, held open for the whole
// run, so that the steps cannot land in different places: the folder
// locked, ours made, opened and claimed.
#include "reply_fifo.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "fail.h"
#include "leftover.h"
#include "messages.h"
#include "our_fifo.h"
#include "paths.h"
#include "state.h"

namespace {

// Holds the reply FIFO's folder, and locks it: clients take turns through
// that lock. The descriptor stays open, so the system drops the lock when
// the process ends, however it ends, or when a keeper it left ends. Returns
// false when no lock can be had there: a folder we may write but not read,
// whose descriptor cannot be locked, or a file system without locks.
bool hold_reply_dir(const Way &way)
{
    int fd = way.trusted ? way.reply_dir : open(reply_folder.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may write but not list takes a FIFO all the same.
    if (fd < 0 && errno == EACCES)
        fd = open(reply_folder.text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(msg_create_reply, status_busy, Leaves::nothing);
    G_signal_state.dir_fd = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        // Another run, or the keeper of one, holds the link.
        errno = EEXIST;
        fail(msg_create_reply, status_busy, Leaves::nothing);
    }
    return false;
}

// Makes the reply FIFO as the way's maker. Its owner alone may read and
// write it: nobody else could take the answer. Root makes it as the user
// of the folder it trusted, who can then answer, so that it changes no
// file's owner and can give away nothing it did not make now.
int make_reply_fifo(int dir)
{
    Way &way = G_signal_state.way;
    if (!way.by_path_only)
        return mkfifoat(dir, reply_name, 0600);
    // setfsuid tells no failure, but the next call tells what it had set.
    (void)setfsuid(way.maker);
    const int rc = mkfifoat(dir, reply_name, 0600);
    const int err = errno;
    const int was = setfsuid(way.euid);
    if (was == static_cast<int>(way.euid))
        made_as_root(way); // then the launcher cannot answer, and is sent nothing
    else if (was != static_cast<int>(way.maker))
        (void)setfsuid(way.euid); // only going back failed: once more, and the run keeps the maker's rights at worst
    errno = err;
    return rc;
}

// Where a newcomer may take ours without the folder's lock, it may have
// taken it for a dead run's since our mkfifo, and what we opened by the
// name may be its own new FIFO. Two runs sending through one FIFO could get
// each other's answers: the launcher tells callers apart by the FIFO at the
// path. So a FIFO is claimed once: the first run to hold its lock marks it
// with the sticky bit, which no mkfifo gives; a run that finds the mark
// steps back. While we hold its lock, no other run can mark or take it.
void claim_our_fifo(int fd, struct stat &opened)
{
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const FifoId id = fifo_id(opened);
    struct stat at {};
    // Without locks on this file system nobody can take it: the run goes on alone.
    if (!locked && errno != EWOULDBLOCK) {
        G_signal_state.unclaimed = false;
        return;
    }
    if (locked && look_at(G_signal_state.dir_fd, reply_name, at) && is_the_fifo_we_made(at, &id) &&
        (at.st_mode & S_ISVTX) == 0) {
        G_signal_state.unclaimed = false;
        // Unmarked, it could be claimed again once we are gone: removed,
        // nothing sent.
        if (fchmod(fd, (at.st_mode & 07777) | S_ISVTX) != 0)
            fail(msg_open_reply, status_failure, Leaves::ours);
        opened.st_mode |= S_ISVTX;
        return;
    }
    errno = EEXIST;
    fail(msg_create_reply, status_busy, Leaves::nothing);
}

// Opened before anything is sent: an answer then always finds its reader,
// and a FIFO we cannot read costs no command. Holding a writing side
// ourselves, the open returns at once and a read never ends early. Until it
// is held, what a failure leaves is what is_the_fifo_we_made says of the
// path.
void open_reply_fifo(ReplyFifo &made)
{
    const int fd = openat(G_signal_state.dir_fd, reply_name, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && G_signal_state.unclaimed && errno == ENOENT) {
        // Ours gone already: a newcomer took it, and the link is the newcomer's.
        errno = EEXIST;
        fail(msg_create_reply, status_busy, Leaves::nothing);
    }
    if (fd < 0)
        fail(msg_open_reply, status_failure, Leaves::ours);
    if (fstat(fd, &made.reply) != 0) {
        const int err = errno;
        (void)close(fd); // no telling what it is: nothing read or written through it
        errno = err;
        fail(msg_open_reply, status_failure, Leaves::ours);
    }
    // Claimed before it is judged: a newcomer may have taken it since, and
    // it would no longer look like what we made.
    if (G_signal_state.unclaimed)
        claim_our_fifo(fd, made.reply);
    if (!is_the_fifo_we_made(made.reply, nullptr)) {
        (void)close(fd); // not ours: nothing read or written through it
        // What the name gave is not what we made, wherever that went.
        errno = EPERM;
        fail(msg_open_reply, status_failure, Leaves::nothing);
    }
    G_signal_state.reply_id = fifo_id(made.reply);
    G_signal_state.reply_fd = fd;
}

} // namespace

ReplyFifo create_reply_fifo(bool verbose, const RequestPlace &place)
{
    ReplyFifo made; // its stat is filled when the FIFO is opened
    made.leftover_fd = -1;
    const Way &way = G_signal_state.way;
    // Under the folder's lock no claim is needed where whoever can open our
    // FIFO to take it takes that lock first: runs of the user we make it
    // as, to whom the folder is as readable, and root, who reads any. Not
    // so for root's FIFO, made as the folder's owner, when that owner may
    // not list its own folder.
    G_signal_state.unclaimed = !hold_reply_dir(way) || !way.owner_lists;
    const int dir = G_signal_state.dir_fd;
    int rc = make_reply_fifo(dir);
    if (rc != 0 && errno == EEXIST && take_leftover(made.leftover_fd, place))
        rc = make_reply_fifo(dir);
    if (rc != 0)
        fail(msg_create_reply, status_busy, Leaves::nothing);
    G_signal_state.stage = fifo_made;
    trace(verbose, trace_created);
    open_reply_fifo(made);
    return made;
}
