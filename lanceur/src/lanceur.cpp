// The public functions of lanceur.h: the link opened, one command after
// another given to the program and answered or refused, the link closed.
#include "lanceur.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

using namespace lanceur_impl; // the library's own steps, of state.h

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
// ever. Told from the descriptor, so the path cannot change in between;
// looked at before, and opened through no link, so that nothing else (a
// device a link names) is ever opened.
bool open_request_fifo(lanceur_link &l)
{
    if (mkfifo(l.request_fifo, l.options.mode & 0777) == 0) {
        l.made = true;
    } else if (errno != EEXIST) {
        l.log.say("%s: %s", l.request_fifo, strerror(errno));
        return false;
    }
    struct stat st {};
    if (lstat(l.request_fifo, &st) == 0 && !S_ISFIFO(st.st_mode)) {
        l.log.say("%s: n'est pas une FIFO", l.request_fifo);
        errno = EINVAL;
        return false;
    }
    const int fd = open(l.request_fifo, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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
            // Without it, another writer's bytes in a caller's turn cannot be
            // told from the caller's: said where others may write.
            const unsigned mode = l.made ? l.options.mode : st.st_mode;
            if (!lanceur_impl::watch_writers(l.watch, fd) && (mode & (S_IWGRP | S_IWOTH)) != 0)
                l.log.say("écrivains de %s indiscernables: %s", l.request_fifo, strerror(errno));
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
