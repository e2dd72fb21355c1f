// The request FIFO opened: found as the way says, checked at every try on
// what is held of it, opened without blocking once a launcher reads it. It
// waits only in poll_letting_signals_in, and reads the reply FIFO only to
// drop late answers.
#include "request.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "clock.h"
#include "fail.h"
#include "messages.h"
#include "our_fifo.h"
#include "paths.h"
#include "signals.h"
#include "state.h"

namespace {

// Opening anything but the launcher's FIFO for writing would write into a
// file or wake a device: looked at before the open (no device opened then)
// and on the descriptor after it. `rc` is the stat's.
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

// Checks what a try holds of the request FIFO before the open: a failure
// after it would leave an empty request. Our FIFO's path is looked at too
// once the run has waited: anyone who may write a folder that is not sticky
// may have put another FIFO in ours' place. False where no FIFO stands at
// the path.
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

} // namespace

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
