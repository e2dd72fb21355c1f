// The turns: a caller that asks for one bound before it writes, its request
// read and judged, and the answer written through the FIFO bound. One step
// a phase; a stop ends any wait and leaves the phase as it is.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

namespace {

// A caller's FIFO, no link and nothing else: whoever may write the folder
// may put a link to any device there, which root's launcher would open.
bool is_a_fifo(int rc, const struct stat &st)
{
    if (rc == 0 && !S_ISFIFO(st.st_mode))
        errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM; // not ENXIO, which would be waited out
    return rc == 0 && S_ISFIFO(st.st_mode);
}

// Opens the FIFO at the reply path for writing, once (ENXIO while its
// caller reads none), `st` filled from the descriptor. Held by O_PATH and
// looked at before it is opened again through /proc, so that nothing else
// is ever opened; without /proc, by the path, and looked at after.
int open_reply(const lanceur_link &l, struct stat &st)
{
    const int held = open(l.reply_fifo, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0)
        return -1;
    char again[40];
    (void)snprintf(again, sizeof again, "/proc/self/fd/%d", held); // fits
    int fd = -1;
    if (is_a_fifo(fstat(held, &st), st)) {
        fd = open(again, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = open(l.reply_fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    (void)close(held); // a path's descriptor: nothing to flush
    if (fd >= 0 && !is_a_fifo(fstat(fd, &st), st)) {
        const int why = errno;
        (void)close(fd); // nothing went through it: what it is, or fstat's failure, is the one to tell
        errno = why;
        return -1;
    }
    errno = err;
    return fd;
}

// The caller's FIFO still stands at the reply path. While the link holds
// it, its inode cannot pass to another file.
bool still_at_path(const lanceur_link &l)
{
    struct stat there {};
    return lstat(l.reply_fifo, &there) == 0 && FifoId{there.st_dev, there.st_ino} == l.caller.id;
}

// Locks the caller's FIFO: "this launcher has your command", until it
// answers or lets go, which the FIFO's close does.
void lock_for(const lanceur_link &l, int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
        l.log.say("verrou de %s impossible: %s", l.reply_fifo, strerror(errno));
}

// The FIFO at the reply path asks for a turn.
bool turn_asked(const lanceur_link &l)
{
    struct stat st {};
    return lstat(l.reply_fifo, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & S_ISGID) != 0;
}

bool unread(const lanceur_link &l)
{
    pollfd p{l.reading, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Grants the turn that the FIFO at the reply path asks for (its mark), if
// its caller holds it open and nothing outside the turns waits unread. The
// mark is cleared, so that no launcher binds it again, and the lock taken,
// before the go byte: once the caller has it, it is bound.
bool grant_turn(lanceur_link &l)
{
    struct stat st {};
    if (!turn_asked(l))
        return false;
    const int fd = open_reply(l, st);
    if (fd < 0)
        return false; // no reader yet, or gone: its next change wakes us
    // The writers so far were before the turn; whatever comes unread after
    // this look is the turn's, and counted in it.
    forget_writers(l);
    if ((st.st_mode & S_ISGID) == 0 || unread(l)) {
        (void)close(fd); // nothing written: that request comes first, the mark stays
        return false;
    }
    // Locked before the mark goes: a caller that finds its FIFO neither
    // marked nor locked knows the one granting it died, and asks again.
    lock_for(l, fd);
    if (fchmod(fd, st.st_mode & 07777 & ~S_ISGID) != 0)
        l.log.say("marque de %s: %s", l.reply_fifo, strerror(errno));
    if (write(fd, &go_byte, 1) != 1) {
        (void)close(fd); // its caller is gone
        return false;
    }
    l.caller = {fd, {st.st_dev, st.st_ino}};
    l.turn = true;
    return true;
}

// Outside any turn, the caller of a request is the one at the reply path
// that asks for none (an unmarked FIFO), there as the request began: opened
// within the bound, while it has not opened it yet (ENXIO). A marked FIFO's
// caller writes in its own turn alone, so this request is not its.
bool find_caller(lanceur_link &l)
{
    struct stat st {};
    int fd = -1;
    // The bound runs from the request's end (l.deadline), across calls.
    while ((fd = open_reply(l, st)) < 0 && errno == ENXIO && now_ms() < l.deadline) {
        // A pause that doubles, to 20 ms: a shell's caller opens at once.
        const int waited = l.options.wait_ms - remaining_ms(l.deadline);
        Woke woke;
        if (wait_for(l, woke, false, waited < 2 ? 1 : waited < 40 ? waited / 2 : 20) < 0)
            return false; // a stop, or a link that does not block: looked for again at the next call
    }
    // One that takes turns (set-user-ID) is served in its own alone, before
    // or after it had one; one made since the request began is a later
    // caller's.
    if (fd >= 0 && ((st.st_mode & (S_ISGID | S_ISUID)) != 0 || !(FifoId{st.st_dev, st.st_ino} == l.began_with))) {
        (void)close(fd); // nothing went through it
        fd = -1;
    }
    if (fd >= 0) {
        lock_for(l, fd);
        l.caller = {fd, {st.st_dev, st.st_ino}};
    }
    return true;
}

void drain_folder(const lanceur_link &l)
{
    char events[4096];
    while (read(l.folder, events, sizeof events) > 0) {
        // Every wake looks at the path again: what the events say is not needed.
    }
}

// The request is over, or its bound has passed: judged and dealt with.
// 1 when its command is the program's now, 0 when dealt with here, -1 on a
// stop while its caller is looked for: the next call judges it again.
int finish(lanceur_link &l, bool whole)
{
    Request &r = l.r;
    if (!l.turn && l.caller.fd < 0 && !find_caller(l))
        return -1;
    Gathered g;
    g.whole = whole;
    g.size = r.size;
    g.caller = l.caller.fd >= 0;
    g.at_path = g.caller && still_at_path(l);
    count_writers(l, g);
    const int shown = static_cast<int>(r.size < request_max ? r.size : request_max);
    switch (judge(g)) {
    case Verdict::carry_out:
        return 1;
    case Verdict::answer_minus_one: {
        if (!whole)
            l.log.say("requête incomplète: abandonnée, réponse: -1");
        else
            l.log.say("requête mêlée à celle d'un autre écrivain (%zu octets): %.*s => non exécutée, réponse: -1 "
                      "(%d écrivains)", r.size, shown, r.text, g.writers);
        const int err = write_answer(l, l.caller, "-1\n", 3);
        if (err != 0)
            l.log.say("réponse perdue: %s: %s", l.reply_fifo, strerror(err));
        break;
    }
    case Verdict::too_long:
        l.log.say("requête trop longue (%zu octets): non exécutée, sans réponse", r.size);
        break;
    case Verdict::no_caller:
        if (r.size > 0)
            l.log.say("requête sans appelant (%zu octets): %.*s => non exécutée, sans réponse", r.size, shown, r.text);
        break;
    }
    let_go(l.caller);
    return 0;
}

// The steps of each phase: 1 to step again, 0 with a command given, -1 on
// a stop or a failure.

// A request begins, in the turn bound or outside any.
int begin(lanceur_link &l, bool turn)
{
    l.r = Request{};
    l.turn = turn;
    if (!turn) {
        // A caller that asks for no turn makes its FIFO before it writes:
        // the one there now.
        struct stat st {};
        const bool fifo = lstat(l.reply_fifo, &st) == 0 && S_ISFIFO(st.st_mode);
        l.began_with = fifo ? FifoId{st.st_dev, st.st_ino} : FifoId{};
    }
    l.deadline = now_ms() + l.options.wait_ms;
    l.phase = Phase::reading;
    return 1;
}

int step_idle(lanceur_link &l)
{
    if (unread(l))
        return begin(l, false);
    if (grant_turn(l)) {
        l.phase = Phase::bound;
        return 1;
    }
    Woke woke;
    woke.fds[0] = {l.reading, POLLIN, 0};
    if (wait_for(l, woke, true, -1) < 0)
        return -1;
    if (woke.folder)
        drain_folder(l);
    return 1;
}

// The caller's reading side gone (POLLERR): it will not write in this turn.
// Bytes of the turn stay the turn's, its caller gone or not.
int step_bound(lanceur_link &l)
{
    if (unread(l))
        return begin(l, true);
    Woke woke;
    woke.fds[0] = {l.reading, POLLIN, 0};
    woke.fds[1] = {l.caller.fd, 0, 0};
    if (wait_for(l, woke, true, -1) < 0)
        return -1;
    if (woke.folder)
        drain_folder(l);
    // Its going looked at before what is unread: whatever it sent before it
    // went is in the pipe by then, and stays the turn's. Gone is its reading
    // side gone: a FIFO put in its place takes nothing of the turn, as its
    // caller still writes in it (judged then without its caller).
    const bool gone = woke.fds[1].revents != 0;
    if (gone && !unread(l)) {
        let_go(l.caller);
        l.phase = Phase::idle;
    }
    return 1;
}

// A caller asking for a turn holds its writing side open, so a request has
// no end of its own once it comes outside any turn, or once the turn's
// caller is gone (its FIFO removed by its keeper, say): it is over.
int step_reading(lanceur_link &l)
{
    // Looked at before the read, for the same reason: what came before is read.
    const bool over = l.turn ? !still_at_path(l) : turn_asked(l);
    const int got = read_request(l);
    if (got < 0)
        return -1;
    if (got == 1 || over) {
        next_reading_side(l);
        l.deadline = now_ms() + l.options.wait_ms; // for a caller outside the turns to open its FIFO
        l.phase = Phase::ended;
        return 1;
    }
    Woke woke;
    woke.fds[0] = {l.reading, POLLIN, 0};
    const int ready = wait_for(l, woke, true, l.options.wait_ms < 0 ? -1 : remaining_ms(l.deadline));
    if (woke.folder)
        drain_folder(l);
    if (ready != 0)
        return ready < 0 ? -1 : 1;
    // Its writers stalled past the bound: answered -1, the rest dropped.
    l.deadline = now_ms() + l.options.wait_ms;
    if (finish(l, false) < 0)
        return -1;
    l.r = Request{};
    l.deadline = now_ms() + l.options.wait_ms;
    l.phase = Phase::rest;
    return 1;
}

int step_ended(lanceur_link &l)
{
    const int done = finish(l, true);
    if (done < 0)
        return -1;
    l.phase = done > 0 ? Phase::given : Phase::idle;
    return done > 0 ? 0 : 1;
}

int step_rest(lanceur_link &l)
{
    const int got = read_request(l);
    if (got < 0)
        return -1;
    Woke woke;
    woke.fds[0] = {l.reading, POLLIN, 0};
    const int ready = got == 0 && !turn_asked(l) ? wait_for(l, woke, true, remaining_ms(l.deadline)) : 0;
    if (woke.folder)
        drain_folder(l);
    if (ready != 0)
        return ready;
    l.log.say("suite de la requête abandonnée (%zu octets): non exécutée", l.r.size);
    next_reading_side(l);
    l.phase = Phase::idle;
    return 1;
}

int step(lanceur_link &l)
{
    switch (l.phase) {
    case Phase::idle:
        return step_idle(l);
    case Phase::bound:
        return step_bound(l);
    case Phase::reading:
        return step_reading(l);
    case Phase::ended:
        return step_ended(l);
    case Phase::rest:
        return step_rest(l);
    case Phase::given:
        break;
    }
    return 0;
}

} // namespace

int serve(lanceur_link &l)
{
    for (;;) {
        if (l.reading < 0 && (l.reading = open_reading_side(l, l.request_fifo, true)) < 0)
            return -1;
        const int done = step(l);
        if (done <= 0)
            return done;
    }
}

void let_go(Caller &caller)
{
    if (caller.fd >= 0)
        (void)close(caller.fd); // a writing side with nothing owed through it
    caller.fd = -1;
}

// The caller must still be there: ESTALE when another FIFO stands at the
// path now, EPIPE when nobody reads it. Its close lets the lock go.
int write_answer(lanceur_link &l, Caller &caller, const char *reply, std::size_t size)
{
    const long long deadline = now_ms() + l.options.wait_ms;
    struct stat there {};
    int err = 0;
    if (lstat(l.reply_fifo, &there) != 0 || !(FifoId{there.st_dev, there.st_ino} == caller.id))
        err = ESTALE;
    while (err == 0 && size > 0) {
        const ssize_t n = write(caller.fd, reply, size);
        if (n < 0 && errno == EAGAIN) {
            // A caller's FIFO full of something else: wait for it to read,
            // within the bound, even on a link that does not block.
            Woke woke;
            woke.fds[0] = {caller.fd, POLLOUT, 0};
            woke.here = true;
            const int ready = wait_for(l, woke, false, remaining_ms(deadline));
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
    caller.fd = -1;
    return err;
}

} // namespace lanceur_impl
