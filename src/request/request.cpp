// The request: the request FIFO found as the way says, checked at every try
// on what is held of it, opened without blocking once a launcher reads it,
// and the command written whole. It waits only in poll_letting_signals_in,
// and reads the reply FIFO only to drop late answers.
#include "request/request.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "messages.h"
#include "reply/reply_fifo.h"
#include "signals/signals.h"

namespace {

// The library's marks on its request FIFO: it grants turns.
bool grants_turns(const struct stat &request)
{
    constexpr mode_t marks = S_ISVTX | S_ISGID;
    return (request.st_mode & marks) == marks;
}

// Our FIFO's mode while it asks for a turn: set-group-ID, a turn asked;
// set-user-ID, which stays: a caller never served outside one.
mode_t asking_for_a_turn(const struct stat &reply)
{
    return (reply.st_mode & 07777) | S_ISGID | S_ISUID;
}

// The request path must be the launcher's FIFO: opening anything else for
// writing would write into a file or wake a device. Looked at before the
// open, so that the usual case opens no device, and on the descriptor
// after it, as the path may name something else by then. `rc` is the
// stat's.
void refuse_unless_fifo(int rc, const struct stat &st)
{
    if (rc != 0)
        fail(msg_open_request, status_failure, Leaves::ours);
    if (!S_ISFIFO(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
        fail(msg_open_request, status_failure, Leaves::ours);
    }
}

// The last of root's rules, at every try: the request FIFO in the folder
// it trusted belongs to root or to that folder's owner, and nobody else
// may read it, or root's command could reach another user. The folder's
// own bits were judged by the walk; only its owner or root can change
// them. Others follow the path as given, and are not asked.
void refuse_unless_trusted(const Way &way, const struct stat &request)
{
    constexpr mode_t others_read = S_IRGRP | S_IROTH;
    if (!way.trusted ||
        ((request.st_uid == 0 || request.st_uid == way.request_owner) && (request.st_mode & others_read) == 0))
        return;
    errno = EACCES;
    fail(msg_open_request, status_failure, Leaves::ours);
}

// The launcher owns its request FIFO, and must be able to open ours to
// answer. Ours is 0600 at most, so only its owner can, or root; run as
// someone the launcher cannot answer, we send nothing, rather than wait for
// ever for an answer that cannot come, holding the link.
void let_the_launcher_answer(const struct stat &request, const struct stat &reply)
{
    const uid_t launcher = request.st_uid;
    if (launcher == 0 || (launcher == reply.st_uid && (reply.st_mode & S_IWUSR) != 0))
        return;
    errno = EACCES;
    fail(msg_open_reply, status_failure, Leaves::ours);
}

// A launcher answers only after reading a request, and ours could not be
// read before now: whatever came is an earlier caller's late answer.
void drop_late_answers()
{
    char late[answer_max + 1];
    while (read(G_signal_state.reply_fd, late, sizeof late) > 0) {
    }
}

// Sleeps until something changes in the request FIFO's folder, `limit` at
// most, with the ending signals let in. The watch only wakes us sooner:
// every try looks again for itself, so an event missed or extra costs no
// more than a try. Made at the first wait, so a run that never waits pays
// nothing for it.
void wait_for_a_reader(int &watch, const timespec &limit)
{
    if (watch == -1) {
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 &&
            inotify_add_watch(watch, request_folder.text, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_OPEN) < 0) {
            // A folder we may not read, or no instance left: the timer
            // alone wakes us.
            (void)close(watch); // an instance with no watch: nothing to read
            watch = -2;
        }
    }
    pollfd p{watch, POLLIN, 0}; // a negative descriptor is passed over
    (void)poll_letting_signals_in(&p, 1, &limit); // woken, timed out or signalled: each means try again
    char events[4096];
    while (watch >= 0 && read(watch, events, sizeof events) > 0) {
    }
}

// A launcher that makes its FIFO anew leaves the path empty for a moment:
// a missing request FIFO is waited for, watching the folder, 200 ms at
// most from the first miss (`missing_since`, -1 before it). Fails the run
// once the bound is over.
void wait_between_fifos(std::int64_t &missing_since, int &watch)
{
    constexpr std::int64_t between_fifos_ms = 200;
    const std::int64_t now = now_ms();
    if (missing_since < 0)
        missing_since = now;
    const std::int64_t left = missing_since + between_fifos_ms - now;
    if (left <= 0) {
        errno = ENOENT;
        fail(msg_open_request, status_failure, Leaves::ours);
    }
    const timespec limit{0, static_cast<long>(left < 100 ? left : 100) * 1000000L};
    wait_for_a_reader(watch, limit);
}

// What a try holds of the request FIFO, checked: for root, no link, a FIFO
// it can trust; for all, a launcher able to answer us, and for one that
// reaches our FIFO by its path alone, that path still naming it. So too for
// every run once it has waited (`waited`): meanwhile anyone who may write a
// folder that is not sticky may have put another FIFO in ours' place, and
// the command would be answered there. Looked at before the open: a failure
// after it would leave an empty request. Gives back false where no FIFO
// stands at the path.
bool check_the_request(Sent &sent, struct stat &st, const struct stat &reply, const RequestPlace &place,
                       bool waited)
{
    const Way &way = G_signal_state.way;
    // Held, not merely looked at: what is checked is what is compared with
    // the descriptor we write into.
    sent.request_held = openat(place.dir, place.name, O_PATH | O_CLOEXEC | place.nofollow);
    if (sent.request_held < 0 && errno == ENOENT)
        return false;
    if (sent.request_held < 0)
        fail(msg_open_request, status_failure, Leaves::ours);
    refuse_unless_fifo(fstat(sent.request_held, &st), st);
    refuse_unless_trusted(way, st);
    let_the_launcher_answer(st, reply);
    if ((way.by_path_only || waited) && !reply_path_is_ours()) {
        errno = EPERM; // it names another file now: nobody could answer the command
        fail(msg_open_reply, status_failure, Leaves::ours);
    }
    return true;
}

// One try: the request FIFO opened for writing, not blocking, as the path
// names it now. Gives back its descriptor, or -1 while nobody reads it, or
// -2 while no FIFO stands there.
int try_to_open(Sent &sent, const struct stat &reply, const RequestPlace &place, bool waited)
{
    struct stat st; // filled by the look at what is held, before any read
    if (!check_the_request(sent, st, reply, place, waited))
        return -2;
    const FifoId checked = fifo_id(st);
    // Not blocking: a blocked open would wait on this FIFO even once its
    // launcher is gone for good and another reads a new one.
    const int fd = openat(place.dir, place.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | place.nofollow);
    if (fd < 0 && errno != ENXIO) // ENXIO: nobody reads it yet
        fail(msg_open_request, status_failure, Leaves::ours);
    if (fd >= 0) {
        refuse_unless_fifo(fstat(fd, &st), st); // what we would write into
        sent.request = fifo_id(st);
        sent.turns = grants_turns(st);
    }
    // GCOVR_EXCL_START: a rename between the two opens of one try, reached only by chance
    if (fd >= 0 && !same_fifo(sent.request, checked) && G_signal_state.way.trusted) {
        errno = EACCES; // root trusted another FIFO
        fail(msg_open_request, status_failure, Leaves::ours);
    }
    // GCOVR_EXCL_STOP
    // Nobody reads it, or renamed in between: the held one is not what the
    // wait compares with.
    if (fd < 0 || !same_fifo(sent.request, checked)) {
        (void)close(sent.request_held); // a path descriptor: nothing to flush
        sent.request_held = -1;
    }
    return fd;
}

// Opens the request FIFO for writing once a launcher reads it, keeping it
// held by path (`sent`). Waits without limit for a reader of the FIFO that
// the path names now: a launcher started again on a new FIFO is found, one
// gone with its FIFO fails the run once no FIFO has stood there for 200 ms.
int open_request_fifo(Sent &sent, const struct stat &reply, int leftover_fd, const RequestPlace &place)
{
    constexpr timespec look_again{0, 100000000};
    int watch = -1;
    int fd = -1;
    std::int64_t missing_since = -1;
    for (bool waited = false;; waited = true) {
        fd = try_to_open(sent, reply, place, waited);
        if (fd >= 0)
            break;
        if (fd == -2) {
            wait_between_fifos(missing_since, watch);
            continue;
        }
        missing_since = -1;
        wait_for_a_reader(watch, look_again);
    }
    if (watch >= 0)
        (void)close(watch); // read to its end, and no longer needed
    // A launcher that grants turns writes into our FIFO only once it has
    // granted ours: nothing late can be there.
    if (!sent.turns)
        drop_late_answers();
    if (leftover_fd >= 0)
        (void)close(leftover_fd); // a read side: what it held is dropped
    return fd;
}

// No library launcher reads the FIFO `request_fd` writes into: its lifelong
// lock is gone, whatever marks the FIFO still bears (a launcher killed,
// another one that grants no turns reading it since).
bool no_library_reads(int request_fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK; // met by its read lock
    lock.l_whence = SEEK_SET;
    return fcntl(request_fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
}

// A launcher that died granting our turn, once it had cleared our mark and
// before its go byte, leaves our FIFO unmarked and unlocked: we ask again.
void ask_again_if_dropped(const struct stat &reply)
{
    struct stat st {};
    const int fd = G_signal_state.reply_fd;
    if (fstat(fd, &st) == 0 && (st.st_mode & S_ISGID) == 0 && launcher_holds_our_fifo() == 0 &&
        fchmod(fd, asking_for_a_turn(reply)) != 0)
        fail(msg_open_reply, status_failure, Leaves::ours);
}

// Asks a launcher that grants turns for ours, our writing side open: our
// FIFO marked (set-group-ID: a turn asked; set-user-ID, which stays: a
// caller never served outside one), then its go byte awaited, which it writes
// once it holds our FIFO, locked, with nothing earlier left to read. So
// the command goes into an empty FIFO of a launcher that has finished every
// earlier request, and from then on its going shows on our FIFO. Every
// 100 ms: our FIFO's path looked at, as while the answer is awaited (for
// root's from the first look, for others' from the fifth), and the
// launcher's lock. False, nothing sent, when the launcher goes first: the
// request FIFO has no reader any more, or a new FIFO stands at its path.
// A reader that is no library's is sent to as any launcher (`sent.turns`
// then false).
bool wait_for_the_turn(int request_fd, Sent &sent, const struct stat &reply, const RequestPlace &place)
{
    constexpr timespec look_again{0, 100000000};
    constexpr int looks_before_the_path = 5;
    if (fchmod(G_signal_state.reply_fd, asking_for_a_turn(reply)) != 0)
        fail(msg_open_reply, status_failure, Leaves::ours);
    for (int looks = 0;;) {
        pollfd p[2] = {{G_signal_state.reply_fd, POLLIN, 0}, {request_fd, 0, 0}};
        const int ready = poll_letting_signals_in(p, 2, &look_again);
        if (ready < 0 && errno != EINTR)
            fail(msg_open_request, status_failure, Leaves::ours);
        char got[answer_max + 1];
        const ssize_t n = (p[0].revents & POLLIN) != 0 ? read(G_signal_state.reply_fd, got, sizeof got) : 0;
        if (n > 0 && got[n - 1] == go_byte) {
            G_signal_state.bound = true;
            return true;
        }
        if ((p[1].revents & (POLLERR | POLLHUP)) != 0 || (ready == 0 && the_launcher_is_gone(sent, place)))
            return false;
        if (ready != 0)
            continue;
        if ((G_signal_state.way.by_path_only || ++looks >= looks_before_the_path) && !reply_path_is_ours()) {
            errno = EPERM; // it names another file now: nobody could answer the command
            fail(msg_open_reply, status_failure, Leaves::ours);
        }
        if (no_library_reads(request_fd)) {
            // Unmarked again, as any launcher's caller.
            if (fchmod(G_signal_state.reply_fd, reply.st_mode & 07777) != 0)
                fail(msg_open_reply, status_failure, Leaves::ours);
            sent.turns = false;
            return true;
        }
        ask_again_if_dropped(reply);
    }
}

// Writes with the ending signals let in only while the pipe is full. The
// command is shorter than PIPE_BUF, so it goes whole or not at all: a
// signal finds it either not sent, or sent.
bool write_request(int fd, const char *cmd, std::size_t len)
{
    // The descriptor is non-blocking, as opened: a write never waits with
    // the signals held.
    while (len > 0) {
        const ssize_t n = write(fd, cmd, len);
        if (n > 0) {
            cmd += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll_letting_signals_in(&p, 1, nullptr) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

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

Sent send_request(const char *cmd, const struct stat &reply, int leftover_fd, const RequestPlace &place,
                  bool verbose)
{
    Sent sent{-1, {}, false};
    int fd_fifo = open_request_fifo(sent, reply, leftover_fd, place);
    while (sent.turns && !wait_for_the_turn(fd_fifo, sent, reply, place)) {
        // The launcher went before our turn: nothing written; a reader of
        // the FIFO the path names now is waited for again.
        (void)close(fd_fifo);
        if (sent.request_held >= 0)
            (void)close(sent.request_held); // a path descriptor: nothing to flush
        sent = {-1, {}, false};
        fd_fifo = open_request_fifo(sent, reply, -1, place);
    }
    trace(verbose, trace_request_open);
    if (verbose)
        printf(trace_arguments, cmd);

    if (!write_request(fd_fifo, cmd, strlen(cmd)))
        fail(msg_write_request, status_failure, Leaves::ours);
    // The whole command is in the pipe: it has gone out, and the launcher
    // owes an answer, once this side is closed or our end has closed it.
    G_signal_state.stage = answer_owed;
    if (close(fd_fifo) != 0)
        fail(msg_write_request, status_failure, Leaves::to_a_keeper);
    trace(verbose, trace_request_closed);
    return sent;
}

// A launcher keeps its FIFO while it runs, or makes a new one only once it
// has answered: another FIFO at the request path while we wait means that
// the launcher that had our command is gone, and no answer will come. The
// path merely missing does not: a launcher may make it again once it has
// answered. What we hold of the old FIFO keeps its inode from the new one.
bool the_launcher_is_gone(const Sent &sent, const RequestPlace &place)
{
    struct stat st {};
    return fstatat(place.dir, place.name, &st, place.stat_nofollow) == 0 && S_ISFIFO(st.st_mode) &&
           !same_fifo(fifo_id(st), sent.request);
}
