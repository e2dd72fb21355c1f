// Binding a request read to the caller at the reply path, judging it by the
// generations its bytes came in, and answering through the FIFO bound.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

namespace {

// What stands at the reply path is a caller's FIFO, no link and nothing
// else: whoever may write the folder may put a link to any file or device
// there, which a launcher of root's would open for writing. Looked at
// before the open, so that nothing else is ever opened, and on the
// descriptor after it, as the path may name something else by then.
bool is_a_fifo(int rc, const struct stat &st)
{
    if (rc == 0 && !S_ISFIFO(st.st_mode))
        errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM; // not ENXIO, which would be waited out
    return rc == 0 && S_ISFIFO(st.st_mode);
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
    struct stat st {};
    while (!is_a_fifo(lstat(l.reply_fifo, &st), st) ||
           (fd = open(l.reply_fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) < 0) {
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
    if (!is_a_fifo(fstat(fd, &st), st)) {
        const int err = errno;
        (void)close(fd); // nothing went through it: what it is, or fstat's failure, is the one to tell
        errno = err;
        return std::nullopt;
    }
    return Caller{fd, {st.st_dev, st.st_ino}, st.st_uid};
}

} // namespace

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

namespace {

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
    bool other_writer = false; // mixed: another writer wrote in its turn
};

// The writers' turns at the reply path in a request: its pieces in which a
// write was told, at least one. Bytes through io_submit, which raise none,
// make no turn of their own for another writer to hide in.
int turns_of(const Request &r)
{
    int turns = 0;
    for (int i = 0; i < r.n_pieces; ++i)
        turns += r.pieces[i].told ? 1 : 0;
    return turns > 0 ? turns : 1;
}

// More writers than turns in a request: another writer wrote in a caller's
// turn, which the generations cannot tell, as a caller writes once, in its
// own turn. Where writers are not counted, the generations alone judge.
// Where only the owner's user and root may write, every piece is a turn: a
// write can be told a count after its bytes, and there no other user's
// io_submit bytes can make a turn to hide in.
bool more_writers_than_turns(const lanceur_link &l, bool others)
{
    const Request &r = l.r;
    const int turns = others ? turns_of(r) : (r.n_pieces > 0 ? r.n_pieces : 1);
    return l.watch.writers_fd >= 0 &&
           (r.writers.lost || r.writers.writes > turns);
}

Judged judge_by_generations(const lanceur_link &l, const Bound &b)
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

// Some of `users` are another user than the caller bound's; root writes
// for any caller.
bool another_user_among(const Users &users, const Caller &caller)
{
    for (int i = 0; i < users.n; ++i)
        if (users.ids[i] != caller.owner && users.ids[i] != 0)
            return true;
    return false;
}

// None of `users` is root or the caller's: where only those may write the
// FIFO now, these writers opened it while others could, and a writing side
// outlives the chmod that took that right back. One with root among its
// users (a caller run through sudo) is left to the rules of the mode.
bool none_root_nor_callers(const Users &users, const Caller &caller)
{
    bool none = users.n > 0;
    for (int i = 0; i < users.n; ++i)
        none = none && users.ids[i] != caller.owner && users.ids[i] != 0;
    return none;
}

// Closes with no write told that the caller's own user did not all make.
// Root's are no proof here: the kernel's own workers, root's processes, let
// go of files for any user (the files of a torn-down io_uring ring), and a
// write through io_submit raises no event. Nor is a close whose process
// was gone before its users were read.
bool closed_by_another(const Users &closed, const Caller &caller)
{
    bool another = closed.untold;
    for (int i = 0; i < closed.n; ++i)
        another = another || closed.ids[i] != caller.owner;
    return another;
}

// What the writers make of a request whose generations give it to the
// caller: its own, another's in its turn (gone), or mixed.
Verdict judge_by_writers(const lanceur_link &l, const Caller &caller)
{
    const Writers &w = l.r.writers;
    const bool alone = w.writes <= 1;
    const bool others = others_may_write(l);
    if (!others && none_root_nor_callers(w.wrote, caller))
        return alone ? Verdict::gone : Verdict::mixed;
    if (others) {
        const bool another_wrote = another_user_among(w.wrote, caller);
        const bool another_closed = closed_by_another(w.closed_only, caller);
        // A single writer of another user wrote another's request in the
        // caller's turn, or bytes came with no write told, the caller's
        // own being told: the caller waits on for its own.
        if ((alone && another_wrote) || (w.writes == 0 && another_closed))
            return Verdict::gone;
        // With more writers, the caller's own bytes are in it too, told
        // apart from a killed caller's by their turns: a writer of another
        // user, alive when told, makes it mixed; so does a close of
        // another's with no write told. A single writer gone before it
        // could be told (one that wrote and left at once, or a caller
        // ended since) is refused too: the -1 frees a keeper that waits
        // for it.
        if (another_wrote || another_closed || (alone && w.wrote.untold))
            return Verdict::mixed;
    }
    return more_writers_than_turns(l, others) ? Verdict::mixed : Verdict::own;
}

Judged judge(const lanceur_link &l, const Bound &b)
{
    Judged j = judge_by_generations(l, b);
    if (j.verdict != Verdict::own)
        return j;
    const Verdict by_writers = judge_by_writers(l, *b.caller);
    if (by_writers != Verdict::own) {
        j.verdict = by_writers;
        j.other_writer = true;
    }
    return j;
}

} // namespace

namespace {

// Logs the bytes of a request that no caller bound will be answered for:
// the request, or what came before the caller's own part.
void say_what_has_no_caller(const lanceur_link &l, const Judged &j, std::size_t at)
{
    const Request &r = l.r;
    if (j.verdict == Verdict::gone && j.other_writer) {
        l.log.say("requête d'un autre utilisateur dans le tour d'un appelant (%zu octets): %.*s => non exécutée, sans réponse",
                  r.size, static_cast<int>(r.size), r.text);
    } else if (j.verdict == Verdict::gone || at > 0) {
        const std::size_t n = j.verdict == Verdict::gone ? r.size : at;
        l.log.say("requête d'un appelant parti ou qu'on ne peut dire (%zu octets): %.*s => non exécutée, sans réponse",
                  n, static_cast<int>(n), r.text);
    }
}

} // namespace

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
    say_what_has_no_caller(l, j, at);
    Caller caller = b.caller ? *b.caller : Caller{};
    if (j.verdict == Verdict::rest_of_abandoned) {
        l.log.say("suite de la requête abandonnée (%zu octets): non exécutée", r.size);
    } else if ((j.verdict == Verdict::own && !r.whole) || j.verdict == Verdict::mixed) {
        // Its caller is there, but its command cannot be had whole: it is
        // answered -1, so that it does not wait in vain.
        if (j.verdict == Verdict::mixed && j.other_writer)
            l.log.say("requête mêlée à celle d'un autre écrivain (%zu octets): %.*s => non exécutée, réponse: -1 "
                      "(%d écrivains en %d tours)",
                      r.size - at, static_cast<int>(r.size - at), r.text + at, r.writers.writes,
                      turns_of(r));
        else if (j.verdict == Verdict::mixed)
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

} // namespace lanceur_impl
