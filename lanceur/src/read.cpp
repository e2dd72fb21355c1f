// Reading one request from the ordered source: its bytes counted between
// two marks, each piece with the reply path's generation it was counted in.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

// A stop is pending: a wait that finds a descriptor ready returns without it.
bool stop_pending(const lanceur_link &l)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&pending, sig) == 1 && sigismember(&l.options.stops, sig) == 1)
            return true;
    return false;
}

// Waits for `events` on fd (-1: none) for at most timeout_ms (negative: no
// limit) or until a stop: 1 ready, 0 timed out, -1 with EINTR on a stop.
int wait_for(const lanceur_link &l, int fd, short events, int timeout_ms)
{
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {l.stops, POLLIN, 0}};
        const int n = poll(p, 2, timeout_ms < 0 ? -1 : remaining_ms(deadline));
        if ((n > 0 && p[1].revents != 0) || (n < 0 && errno == EINTR && stop_pending(l))) {
            errno = EINTR;
            return -1;
        }
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        // A signal of the program's that is no stop: wait on.
    }
}

namespace {

// Opens the request FIFO's reading side and takes the link's read lock on
// it: a FIFO still, opened through no link, or nothing.
int open_reading_side(const char *path)
{
    // A non-blocking open lets the wait carry the time limit; a reader that
    // has seen no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    struct stat st {};
    bool fifo = fd >= 0 && fstat(fd, &st) == 0;
    if (fifo && !S_ISFIFO(st.st_mode)) {
        fifo = false;
        errno = EINVAL; // a file put in its place since: not read as requests
    }
    if (fd >= 0 && (!fifo || fcntl(fd, F_OFD_SETLK, &lock) != 0)) {
        const int err = errno;
        (void)close(fd); // not held as a launcher's: not ours to read
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

// Users other than the request FIFO's owner may write it now, as the mode
// of the reading side held says: where they may not, every writer is of
// the owner's user or root. No telling counts as others.
bool others_may_write(const lanceur_link &l)
{
    struct stat st {};
    return l.reading < 0 || fstat(l.reading, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The writers' closes so far are this request's.
void close_request(Watch &w, Request &r)
{
    count_writers(w, r.writers); // each writer's writes were queued before its close, before the end showed
    r.closed = w.closed;
    r.closed_lo = w.closed_lo;
    r.closed_hi = w.closed_hi;
    w.closed = false;
}

namespace {

void add_piece(Request &r, std::uint64_t gen, const char *bytes, std::size_t n, bool told)
{
    const bool suspect = r.suspect_left > 0;
    r.suspect_left -= n < r.suspect_left ? n : r.suspect_left;
    const std::size_t kept = r.size < request_max ? (n < request_max - r.size ? n : request_max - r.size) : 0;
    memcpy(r.text + r.size, bytes, kept);
    r.untold = r.untold || kept < n;
    r.size += kept;
    r.text[r.size] = '\0';
    if (r.n_pieces > 0 && r.pieces[r.n_pieces - 1].gen == gen) {
        r.pieces[r.n_pieces - 1].size += n;
        r.pieces[r.n_pieces - 1].suspect = r.pieces[r.n_pieces - 1].suspect || suspect;
        r.pieces[r.n_pieces - 1].told = r.pieces[r.n_pieces - 1].told || told;
    } else if (r.n_pieces < pieces_max) {
        r.pieces[r.n_pieces++] = {gen, n, suspect, told};
    }
    else {
        r.untold = true;
    }
}

enum class Took { more_to_come, end, failure };

// A count took in the bytes of the writes seen before it, `writes`. Bytes
// new to it beyond those are of a write whose event is still to come:
// without it, a killed caller's late event would make the next caller's
// bytes suspect. Events cannot tell that write's from a later one's, nor
// does a write through io_submit, or one merged with the last event, raise
// one of its own: so this is taken only where the owner alone may write,
// and where a writer can do as much in any case.
void settle(lanceur_link &l, std::uint64_t writes, bool new_bytes)
{
    Watch &w = l.watch;
    if (new_bytes && writes <= w.settled && !others_may_write(l))
        ++w.settled;
    else if (writes > w.settled)
        w.settled = writes;
}

// Counts the bytes waiting in the pipe between two marks, again while the
// reply path changed between them: bytes counted with no change between
// the marks are of the generation that stood there all along, but for
// those of writes made before an earlier change and not counted then,
// which make the count suspect. -1 on failure.
int count_waiting(lanceur_link &l, int fd, Request &r, std::uint64_t &counted)
{
    Watch &w = l.watch;
    for (;;) {
        mark(w, l.log);
        const std::uint64_t before = w.gen;
        const std::uint64_t writes = w.writes; // their bytes are in the pipe, or read
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0)
            return -1;
        mark(w, l.log);
        counted = w.gen;
        if (w.gen == before) {
            if (w.suspect && pending > 0)
                r.suspect_left = static_cast<std::size_t>(pending);
            w.suspect = false;
            settle(l, writes, static_cast<std::size_t>(pending) > r.counted_unread);
        }
        if (pending == 0 || w.gen == before)
            return pending;
    }
}

// Whether the request has ended, with no byte counted: tee copies from the
// pipe without taking, so it tells the end (0), bytes come since the count
// (more than 0) or writers still there (EAGAIN), and leaves every byte to
// a count. `scratch` is a pipe of our own that takes the copy.
int tee_for_end(int fd, const int scratch[2])
{
    const ssize_t n = tee(fd, scratch[1], 1, SPLICE_F_NONBLOCK);
    char copy = 0;
    if (n > 0 && read(scratch[0], &copy, 1) != 1)
        return -1;
    return n > 0 ? 1 : static_cast<int>(n);
}

// Reads up to the end, or until the writers have no more for now. Only the
// bytes counted in the pipe are read, so that each piece is of the
// generation its count was of.
Took take_what_is_there(lanceur_link &l, int fd, Request &r, const int scratch[2])
{
    for (;;) {
        std::uint64_t counted = 0;
        const int pending = count_waiting(l, fd, r, counted);
        if (pending < 0)
            return Took::failure;
        if (pending == 0) {
            const int told = tee_for_end(fd, scratch);
            if (told == 0) {
                // Every writer of the request has closed: its close was
                // queued before the pipe told the end, before this mark.
                const int err = errno;
                mark(l.watch, l.log);
                close_request(l.watch, r);
                l.watch.settled = l.watch.writes; // every byte written is read
                l.watch.suspect = false;
                errno = err;
                return Took::end;
            }
            if (told > 0)
                continue;
            return errno == EAGAIN || errno == EINTR ? Took::more_to_come : Took::failure;
        }
        // Taken in at each count, so that a writer's writes in two turns at
        // the reply path never come as one event. Bytes with no write told
        // (io_submit's) make no writer's turn.
        const int writes_before = r.writers.writes;
        count_writers(l.watch, r.writers);
        const bool told = r.writers.writes > writes_before;
        char buf[512];
        const ssize_t n = read(fd, buf, static_cast<std::size_t>(pending) < sizeof buf ? static_cast<std::size_t>(pending) : sizeof buf);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? Took::more_to_come : Took::failure;
        add_piece(r, counted, buf, static_cast<std::size_t>(n), told);
        r.counted_unread = static_cast<std::size_t>(pending - n);
        // A writer that never stops must not keep a stop out.
        if (stop_pending(l)) {
            errno = EINTR;
            return Took::failure;
        }
    }
}

// Reads one request through `fd`, which stays open: waits start_ms for it
// to begin (negative: no limit), then the wait bound for it to end.
bool read_through(lanceur_link &l, int fd, Request &r, int start_ms, const int scratch[2])
{
    long long deadline = now_ms() + start_ms;
    bool bounded = start_ms >= 0;
    for (;;) {
        const int ready = wait_for(l, fd, POLLIN, bounded ? remaining_ms(deadline) : -1);
        if (ready <= 0 || stop_pending(l)) {
            errno = ready == 0 ? ETIMEDOUT : ready > 0 ? EINTR : errno;
            return false;
        }
        if (!r.began) {
            r.began = true;
            if (l.options.wait_ms >= 0) {
                deadline = now_ms() + l.options.wait_ms;
                bounded = true;
            }
        }
        const Took took = take_what_is_there(l, fd, r, scratch);
        if (took == Took::end)
            return true;
        if (took == Took::failure)
            return false;
    }
}

} // namespace

// Reads the next request into l.r. Once one has begun, the next one's
// reading side is opened, and locked, before this one's is closed, so that
// nothing a caller writes in between is lost and no writer meets EPIPE.
void read_next(lanceur_link &l)
{
    Request &r = l.r;
    r = Request{};
    int scratch[2];
    if ((l.reading < 0 && (l.reading = open_reading_side(l.request_fifo)) < 0) ||
        pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0) {
        r.error = errno;
        return;
    }
    r.whole = read_through(l, l.reading, r, l.abandoned ? l.options.wait_ms : -1, scratch);
    r.error = r.whole ? 0 : errno;
    // Our own pipe, with nothing in it.
    (void)close(scratch[0]);
    (void)close(scratch[1]);
    if (r.began) {
        const int next = open_reading_side(l.request_fifo);
        (void)close(l.reading); // the next side is open: nothing is lost with this one
        l.reading = next;       // or -1, and the next request opens one
    }
}

} // namespace lanceur_impl
