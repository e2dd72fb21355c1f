// The link used and closed: one command after another given to the
// program and answered or refused, the descriptor an event loop waits on,
// and what the link holds let go. How a command comes is turn.cpp's.
#include "lanceur.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

using namespace lanceur_impl; // the library's own steps, of state.h

extern "C" {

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

} // namespace

int lanceur_next(lanceur_link *l, const char **command, size_t *size)
{
    // Emptied before any step can close what it holds: a descriptor closed
    // in the set would stay there for good while a child forked without
    // exec holds the file, and wake the program's loop for ever. Empty also
    // while the program holds a command.
    watch_nothing(*l);
    if (l->phase == Phase::given)
        (void)lanceur_refuse(l); // bound, so it cannot fail
    if (stop_pending(*l)) {
        errno = EINTR;
        return -1;
    }
    if (serve(*l) != 0)
        return -1;
    *command = l->r.text;
    *size = l->r.size;
    return 0;
}

int lanceur_fd(lanceur_link *l)
{
    return make_events(*l) ? l->events : -1;
}

int lanceur_nonblocking(lanceur_link *l, int on)
{
    if (on != 0 && !make_events(*l))
        return -1;
    l->nonblocking = on != 0;
    watch_nothing(*l); // a link that blocks waits in its own calls alone
    return 0;
}

int lanceur_answer(lanceur_link *l, int value)
{
    if (l->phase != Phase::given) {
        errno = EINVAL;
        return -1;
    }
    char reply[16];
    const int n = snprintf(reply, sizeof reply, "%d\n", value);
    const int err = write_answer(*l, l->caller, reply, static_cast<std::size_t>(n));
    l->phase = Phase::idle;
    if (err == 0)
        return 0;
    l->log.say("réponse perdue: %s: %s", l->reply_fifo, strerror(err));
    errno = err;
    return -1;
}

int lanceur_refuse(lanceur_link *l)
{
    if (l->phase != Phase::given) {
        errno = EINVAL;
        return -1;
    }
    let_go(l->caller);
    l->phase = Phase::idle;
    return 0;
}

void lanceur_close(lanceur_link *l)
{
    if (l == nullptr)
        return;
    const int err = errno;
    let_go(l->caller);
    // A FIFO it found is left as found, without the marks.
    if (l->marked_found && l->reading >= 0 && fchmod(l->reading, l->found_mode) != 0)
        l->log.say("%s: mode: %s", l->request_fifo, strerror(errno));
    // Descriptors of our own, with nothing owed through them.
    const int own[] = {l->reading, l->folder, l->writers, l->timer, l->events};
    for (const int fd : own)
        if (fd >= 0)
            (void)close(fd);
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
