// The link of lanceur.h: one request read at a time from the ordered source
// of watch.h, bound to its caller, judged by the reply path's generations
// its bytes came in, then answered or refused.
#include "lanceur.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watch.h"

using lanceur_impl::Log;
using lanceur_impl::Watch;

namespace {

// What one request can hold: a killed caller's bytes before the next
// caller's own, each at most LANCEUR_COMMAND_MAX; more is read and dropped.
constexpr std::size_t request_max = 4096;
// The generations a request's bytes can be of; more, and it cannot be told.
constexpr int pieces_max = 32;

// Which FIFO one holds open. While it is held its inode cannot be handed to
// another file, so device and inode tell it from any other. Not its change
// time: every write into the FIFO moves that.
struct FifoId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FifoId &o) const { return dev == o.dev && ino == o.ino; }
};

// A caller's reply FIFO, open for writing.
struct Caller {
    int fd = -1;
    FifoId id;
};

// One request as it came in: its bytes, and the generations at the reply
// path they can be told of.
struct Request {
    bool whole = false; // false when it was given up
    int error = 0;      // why, then
    bool began = false;
    char text[request_max + 1] = {};
    std::size_t size = 0;  // bytes read, of which the first request_max are kept
    bool untold = false;   // more bytes or generations than it keeps
    // Its bytes as they were read, a piece for each generation in turn.
    struct Piece {
        std::uint64_t gen;
        std::size_t size;
        bool suspect; // it may hold bytes of a caller gone before its generation
    };
    Piece pieces[pieces_max] = {};
    int n_pieces = 0;
    bool closed = false; // writers closed, in generations
    std::uint64_t closed_lo = 0, closed_hi = 0;
    std::size_t suspect_left = 0; // bytes still to read of a suspect count
};

long long now_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail with this clock
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining_ms(long long deadline)
{
    const long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
}

} // namespace

struct lanceur_link {
    char *request_fifo = nullptr;
    char *reply_fifo = nullptr;
    lanceur_options options{};
    Log log;
    Watch watch;
    int reading = -1; // the reading side the next request comes through, or -1
    bool made = false;
    int stops = -1; // a signalfd of the stops, in every wait
    sigset_t blocked_here{};
    struct sigaction old_pipe {};
    bool signals_taken = false; // the stops blocked and SIGPIPE ignored, to put back
    bool abandoned = false; // a caller answered -1 for a request it stalled on
    std::uint64_t abandoned_gen = 0;
    Request r;
    Caller bound;
    std::size_t command_at = 0;
};

namespace {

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

// Opens the request FIFO's reading side and takes the link's read lock on it.
int open_reading_side(const char *path)
{
    // A non-blocking open lets the wait carry the time limit; a reader that
    // has seen no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int err = errno;
        (void)close(fd); // not held as a launcher's: not ours to read
        errno = err;
        return -1;
    }
    return fd;
}

// The writers' closes so far are this request's.
void close_request(Watch &w, Request &r)
{
    r.closed = w.closed;
    r.closed_lo = w.closed_lo;
    r.closed_hi = w.closed_hi;
    w.closed = false;
}

void add_piece(Request &r, std::uint64_t gen, const char *bytes, std::size_t n)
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
    } else if (r.n_pieces < pieces_max) {
        r.pieces[r.n_pieces++] = {gen, n, suspect};
    }
    else {
        r.untold = true;
    }
}

enum class Took { more_to_come, end, failure };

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
            w.settled = writes;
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
        char buf[512];
        const ssize_t n = read(fd, buf, static_cast<std::size_t>(pending) < sizeof buf ? static_cast<std::size_t>(pending) : sizeof buf);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? Took::more_to_come : Took::failure;
        add_piece(r, counted, buf, static_cast<std::size_t>(n));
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

// Opens the reply FIFO for writing, waiting at most the bound for the
// caller to have it open: until then a non-blocking writer gets ENXIO, so
// try again, soon at first, then less often. A blocking open would wait
// for ever on a caller that is gone.
std::optional<Caller> open_reply(const lanceur_link &l)
{
    const long long deadline = now_ms() + l.options.wait_ms;
    long pause_ns = 20000;
    int fd = -1;
    while ((fd = open(l.reply_fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || now_ms() >= deadline)
            return std::nullopt;
        const timespec ts{0, pause_ns};
        pollfd p{l.stops, POLLIN, 0};
        const int n = ppoll(&p, 1, &ts, nullptr);
        if (n > 0 || (n < 0 && errno == EINTR && stop_pending(l))) {
            errno = EINTR;
            return std::nullopt;
        }
        pause_ns = pause_ns * 2 < 1000000L ? pause_ns * 2 : 1000000L;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        (void)close(fd); // nothing went through it: fstat's failure is the one to tell
        errno = err;
        return std::nullopt;
    }
    return Caller{fd, {st.st_dev, st.st_ino}};
}

// Writes the reply to the caller and closes its FIFO, which lets its lock
// go. The caller must still be there: ESTALE when another FIFO stands at
// the path now, EPIPE when nobody reads it. 0 or the errno of the failure.
int write_answer(const lanceur_link &l, const Caller &caller, const char *reply, std::size_t size)
{
    const long long deadline = now_ms() + l.options.wait_ms;
    // While we hold the FIFO its inode cannot be reused: another one at the
    // path means the caller has gone and someone else waits there now.
    struct stat there {};
    int err = 0;
    if (lstat(l.reply_fifo, &there) != 0 || !(FifoId{there.st_dev, there.st_ino} == caller.id))
        err = ESTALE;
    while (err == 0 && size > 0) {
        const ssize_t n = write(caller.fd, reply, size);
        if (n < 0 && errno == EAGAIN) {
            // A reply longer than the pipe: wait for the caller to read.
            const int ready = wait_for(l, caller.fd, POLLOUT, remaining_ms(deadline));
            err = ready < 0 ? errno : ready == 0 ? ETIMEDOUT : 0;
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            reply += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    if (close(caller.fd) != 0 && err == 0)
        err = errno;
    return err;
}

// The caller now at the reply path, with its FIFO's generation: the one at
// the marks before and after the open, if they agree.
struct Bound {
    std::optional<Caller> caller;
    int error = 0;
    std::optional<std::uint64_t> gen;
};

Bound bind_caller(lanceur_link &l)
{
    Bound b;
    mark(l.watch, l.log);
    const std::uint64_t before = l.watch.gen;
    b.caller = open_reply(l);
    b.error = b.caller ? 0 : errno;
    mark(l.watch, l.log);
    if (b.caller && l.watch.gen == before)
        b.gen = before;
    return b;
}

// Where the bytes of generation `gen` begin: the pieces after are all its
// own, those before of earlier generations, as generations only grow.
// Nothing when it has none.
std::optional<std::size_t> own_part(const Request &r, std::uint64_t gen)
{
    if (r.n_pieces == 0 || r.pieces[r.n_pieces - 1].gen != gen)
        return std::nullopt;
    std::size_t offset = 0;
    for (int i = 0; i + 1 < r.n_pieces; ++i)
        offset += r.pieces[i].size;
    return offset;
}

// The generation a request is of, if only one can be: its bytes', or for a
// request without bytes, its writers'.
std::optional<std::uint64_t> one_generation(const Request &r)
{
    if (r.n_pieces > 0)
        return r.n_pieces == 1 ? std::optional<std::uint64_t>(r.pieces[0].gen) : std::nullopt;
    if (r.closed && r.closed_lo == r.closed_hi)
        return r.closed_lo;
    return std::nullopt;
}

// What a request comes to, by the generations it can be told of and the
// caller bound.
enum class Verdict { own, gone, rest_of_abandoned, mixed };

// Some of the bytes from `at` on may be a gone caller's.
bool suspect_from(const Request &r, std::size_t at)
{
    std::size_t offset = 0;
    for (int i = 0; i < r.n_pieces; offset += r.pieces[i++].size)
        if (offset + r.pieces[i].size > at && r.pieces[i].suspect)
            return true;
    return false;
}

struct Judged {
    Verdict verdict;
    std::size_t own_at = 0; // where the bound caller's own bytes begin
};

Judged judge(const lanceur_link &l, const Bound &b)
{
    const Request &r = l.r;
    if (r.untold)
        return {Verdict::gone};
    const auto mine = one_generation(r);
    if (mine && l.abandoned && *mine == l.abandoned_gen)
        return {Verdict::rest_of_abandoned};
    if (mine && b.gen && *mine == *b.gen)
        return {suspect_from(r, 0) ? Verdict::mixed : Verdict::own};
    if (!b.gen || r.n_pieces == 0)
        return {Verdict::gone};
    // The caller there now wrote after callers who are gone: each piece
    // is of one generation, so their bytes and its own are told apart.
    if (const auto at = own_part(r, *b.gen))
        return {suspect_from(r, *at) ? Verdict::mixed : Verdict::own, *at};
    return {Verdict::gone};
}

// Lets the caller go with no answer: a writing side with nothing written,
// whose close lets its lock go.
void let_go(Caller &caller)
{
    if (caller.fd >= 0)
        (void)close(caller.fd);
    caller.fd = -1;
}

// Binds the request read to its caller and judges it. True when it is a
// command for the program, bound; otherwise it has been dealt with here.
bool take_request(lanceur_link &l)
{
    Request &r = l.r;
    Bound b = bind_caller(l);
    const Judged j = judge(l, b);
    l.abandoned = false;
    const std::size_t at = j.own_at < r.size ? j.own_at : r.size; // a request given up keeps no text
    if (j.verdict == Verdict::gone || at > 0) {
        const std::size_t n = j.verdict == Verdict::gone ? r.size : at;
        l.log.say("requête d'un appelant parti ou qu'on ne peut dire (%zu octets): %.*s => non exécutée, sans réponse",
                  n, static_cast<int>(n), r.text);
    }
    Caller caller = b.caller ? *b.caller : Caller{};
    if (j.verdict == Verdict::rest_of_abandoned) {
        l.log.say("suite de la requête abandonnée (%zu octets): non exécutée", r.size);
    } else if ((j.verdict == Verdict::own && !r.whole) || j.verdict == Verdict::mixed) {
        // Its caller is there, but its command cannot be had whole: it is
        // answered -1, so that it does not wait in vain.
        if (j.verdict == Verdict::mixed)
            l.log.say("requête mêlée à celle d'un appelant parti (%zu octets): %.*s => non exécutée, réponse: -1",
                      r.size - at, static_cast<int>(r.size - at), r.text + at);
        else
            l.log.say("requête incomplète: abandonnée, réponse: -1");
        const int err = write_answer(l, caller, "-1\n", 3);
        caller.fd = -1;
        if (err != 0)
            l.log.say("réponse perdue: %s: %s", l.reply_fifo, strerror(err));
        l.abandoned = err == 0 && !r.whole;
        l.abandoned_gen = *b.gen;
    } else if (j.verdict == Verdict::own && r.size - at > LANCEUR_COMMAND_MAX) {
        l.log.say("requête trop longue (%zu octets): non exécutée, sans réponse", r.size - at);
    } else if (j.verdict == Verdict::own) {
        // This launcher has the caller's command, until it answers or refuses.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(caller.fd, F_OFD_SETLK, &lock) != 0)
            l.log.say("verrou de %s impossible: %s", l.reply_fifo, strerror(errno));
        l.bound = caller;
        l.command_at = at;
        return true;
    }
    let_go(caller);
    return false;
}

} // namespace

extern "C" {

void lanceur_options_init(lanceur_options *options)
{
    *options = lanceur_options{};
    options->mode = 0620;
    options->wait_ms = 3000;
    // (These calls cannot fail with valid signal numbers.)
    (void)sigemptyset(&options->stops);
    (void)sigaddset(&options->stops, SIGINT);
    (void)sigaddset(&options->stops, SIGTERM);
    (void)sigaddset(&options->stops, SIGHUP);
}

namespace {

// Makes the request FIFO if nothing stands there, opens its reading side
// and refuses anything but a FIFO: a file would be read as requests for
// ever. Told from the descriptor, so the path cannot change in between.
bool open_request_fifo(lanceur_link &l)
{
    if (mkfifo(l.request_fifo, l.options.mode & 0777) == 0) {
        l.made = true;
    } else if (errno != EEXIST) {
        l.log.say("%s: %s", l.request_fifo, strerror(errno));
        return false;
    }
    const int fd = open(l.request_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        l.log.say("%s: %s", l.request_fifo, strerror(errno));
    } else if (!S_ISFIFO(st.st_mode)) {
        l.log.say("%s: n'est pas une FIFO", l.request_fifo);
        errno = EINVAL;
    } else if (l.made && fchmod(fd, (l.options.mode & 0777) | S_ISVTX) != 0) {
        l.log.say("%s: mode: %s", l.request_fifo, strerror(errno));
    } else {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            l.log.say("%s: verrou: %s", l.request_fifo, strerror(errno));
        } else if (!lanceur_impl::watch_writes(l.watch, fd)) {
            l.log.say("surveillance des FIFO: %s", strerror(errno));
        } else {
            l.reading = fd;
            return true;
        }
    }
    if (fd >= 0) {
        const int err = errno;
        (void)close(fd); // not ours to read
        errno = err;
    }
    return false;
}

} // namespace

lanceur_link *lanceur_open(const char *request_fifo, const char *reply_fifo, const lanceur_options *options)
{
    void *memory = calloc(1, sizeof(lanceur_link));
    if (memory == nullptr)
        return nullptr;
    auto *l = new (memory) lanceur_link;
    if (options != nullptr)
        l->options = *options;
    else
        lanceur_options_init(&l->options);
    l->log = Log{l->options.log, l->options.log_context};
    // The stops are blocked but while the link waits, so none is lost
    // between two waits; a signalfd lets them end any wait.
    sigset_t old;
    l->request_fifo = strdup(request_fifo);
    l->reply_fifo = strdup(reply_fifo);
    if (l->request_fifo == nullptr || l->reply_fifo == nullptr || sigprocmask(SIG_BLOCK, &l->options.stops, &old) != 0) {
        lanceur_close(l);
        return nullptr;
    }
    (void)sigemptyset(&l->blocked_here);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&l->options.stops, sig) == 1 && sigismember(&old, sig) == 0)
            (void)sigaddset(&l->blocked_here, sig);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // A caller gone before its answer is only logged.
    (void)sigaction(SIGPIPE, &ignore, &l->old_pipe); // cannot fail for SIGPIPE
    l->signals_taken = true;
    l->stops = signalfd(-1, &l->options.stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (l->stops < 0) {
        l->log.say("signaux: %s", strerror(errno));
        lanceur_close(l);
        return nullptr;
    }
    // The watch first, then the reading side: a caller from now on is seen whole.
    if (!lanceur_impl::watch_fifos(l->watch, l->request_fifo, l->reply_fifo)) {
        l->log.say("surveillance des FIFO: %s", strerror(errno));
        const int err = errno;
        lanceur_close(l);
        errno = err;
        return nullptr;
    }
    if (!open_request_fifo(*l)) {
        const int err = errno;
        lanceur_close(l);
        errno = err;
        return nullptr;
    }
    return l;
}

int lanceur_next(lanceur_link *l, const char **command, size_t *size)
{
    if (l->bound.fd >= 0)
        (void)lanceur_refuse(l); // bound, so it cannot fail
    for (;;) {
        if (stop_pending(*l)) {
            errno = EINTR;
            return -1;
        }
        read_next(*l);
        const Request &r = l->r;
        if (!r.whole && r.error == ETIMEDOUT && !r.began) {
            l->abandoned = false; // no late close came in time: nothing more to wait for
            continue;
        }
        if (!r.whole && r.error != ETIMEDOUT) {
            errno = r.error;
            return -1;
        }
        if (!r.whole) // given up: the closes so far are its own
            close_request(l->watch, l->r);
        if (take_request(*l)) {
            *command = l->r.text + l->command_at;
            *size = l->r.size - l->command_at;
            return 0;
        }
    }
}

int lanceur_answer(lanceur_link *l, int value)
{
    if (l->bound.fd < 0) {
        errno = EINVAL;
        return -1;
    }
    char reply[16];
    const int n = snprintf(reply, sizeof reply, "%d\n", value);
    const int err = write_answer(*l, l->bound, reply, static_cast<std::size_t>(n));
    l->bound.fd = -1;
    if (err == 0)
        return 0;
    l->log.say("réponse perdue: %s: %s", l->reply_fifo, strerror(err));
    errno = err;
    return -1;
}

int lanceur_refuse(lanceur_link *l)
{
    if (l->bound.fd < 0) {
        errno = EINVAL;
        return -1;
    }
    let_go(l->bound);
    return 0;
}

void lanceur_close(lanceur_link *l)
{
    if (l == nullptr)
        return;
    const int err = errno;
    let_go(l->bound);
    lanceur_impl::drop(l->watch);
    // Descriptors of our own, with nothing owed through them.
    if (l->reading >= 0)
        (void)close(l->reading);
    if (l->stops >= 0)
        (void)close(l->stops);
    if (l->made && unlink(l->request_fifo) != 0)
        l->log.say("%s: %s", l->request_fifo, strerror(errno));
    if (l->signals_taken) {
        // Put back as found, once nothing of ours is left: a stop still
        // pending is delivered now.
        (void)sigaction(SIGPIPE, &l->old_pipe, nullptr);
        (void)sigprocmask(SIG_UNBLOCK, &l->blocked_here, nullptr);
    }
    free(l->request_fifo);
    free(l->reply_fifo);
    l->~lanceur_link();
    free(l);
    errno = err;
}

} // extern "C"
