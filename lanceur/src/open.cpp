// The link opened: the request FIFO made or taken, marked and locked, the
// reply FIFO's folder watched, the stops taken, and readiness told. Nothing
// here reads a request or writes to a caller.
#include "lanceur.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// Takes the FIFO found or made, open for reading as `fd`, as it stands
// (`st`): the marks of a link that grants turns on it, which callers read,
// then the lifelong lock that says a library launcher serves it.
bool take_request_fifo(lanceur_link &l, int fd, const struct stat &st)
{
    if (l.made && fchmod(fd, (l.options.mode & 0777) | S_ISVTX | S_ISGID) != 0) {
        l.log.say("%s: mode: %s", l.request_fifo, strerror(errno));
        return false;
    }
    l.found_mode = st.st_mode & 07777;
    // A FIFO found, of root's, may not take them from a launcher of
    // another user: its callers are then served as they come.
    l.marked_found = !l.made && fchmod(fd, l.found_mode | S_ISVTX | S_ISGID) == 0;
    if (!l.made && !l.marked_found)
        l.log.say("%s: marques impossibles, pas de tours: %s", l.request_fifo, strerror(errno));
    const int err = give_the_sign(l, fd, l.request_fifo);
    if (err != 0) {
        l.log.say("%s: verrou: %s", l.request_fifo, strerror(err));
        errno = err;
        return false;
    }
    l.reading = fd;
    // Without it, another writer's bytes in a caller's turn cannot be told
    // from the caller's: said where others may write.
    const unsigned mode = l.made ? l.options.mode : st.st_mode;
    if (!lanceur_impl::watch_writers(l) && (mode & (S_IWGRP | S_IWOTH)) != 0)
        l.log.say("écrivains de %s indiscernables: %s", l.request_fifo, strerror(errno));
    return true;
}

// Makes the request FIFO if nothing stands there, opens its reading side
// and refuses anything but a FIFO: a file would be read as requests for
// ever. Told from the descriptor, so the path cannot change in between;
// looked at before, and opened through no link, so that nothing else (a
// device a link names) is ever opened. A FIFO it finds must be the
// launcher's user's or root's: another user's could be read by its owner
// before the link, and a caller's command would reach them.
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
    // The sign of a library launcher comes once the marks are on: a caller
    // that sees it reads them too.
    const int fd = open_reading_side(l, l.request_fifo, false);
    if (fd < 0 || fstat(fd, &st) != 0) {
        l.log.say("%s: %s", l.request_fifo, errno == EINVAL ? "n'est pas une FIFO" : strerror(errno));
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        l.log.say("%s: FIFO d'un autre utilisateur (%u): refusée", l.request_fifo, static_cast<unsigned>(st.st_uid));
        errno = EPERM;
    } else if (take_request_fifo(l, fd, st)) {
        return true;
    }
    if (fd >= 0) {
        const int err = errno;
        (void)close(fd); // not ours to read: nothing read through it
        errno = err;
    }
    return false;
}

// Watches the reply FIFO's folder: a caller's FIFO coming, marked, going.
bool watch_folder(lanceur_link &l)
{
    const char *slash = strrchr(l.reply_fifo, '/');
    char folder[PATH_MAX];
    const std::size_t n = slash == nullptr ? 0 : slash == l.reply_fifo ? 1 : static_cast<std::size_t>(slash - l.reply_fifo);
    if (n >= sizeof folder) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(folder, n == 0 ? "." : l.reply_fifo, n == 0 ? 1 : n);
    folder[n == 0 ? 1 : n] = '\0';
    l.folder = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return l.folder >= 0 &&
           inotify_add_watch(l.folder, folder, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB) >= 0;
}

// Tells the service manager that started the launcher, if any, that it
// serves: "READY=1", one datagram to NOTIFY_SOCKET (a path, or an abstract
// name after '@'), as sd_notify sends it. A failure is logged, not the open's.
void notify_ready(const lanceur_link &l)
{
    // Not getenv: a set-user-ID launcher sends nothing where its caller says.
    const char *where = secure_getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0')
        return; // no manager waits for it
    const int saved = errno; // the open has succeeded, whatever happens here
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = where[0] == '@';
    const std::size_t n = strlen(where);
    int err = 0;
    if (!abstract && where[0] != '/')
        err = EAFNOSUPPORT; // no other kind of address is ours to reach
    else if (n > sizeof addr.sun_path - (abstract ? 0 : 1))
        err = ENAMETOOLONG;
    if (err == 0) {
        memcpy(addr.sun_path, where, n);
        if (abstract)
            addr.sun_path[0] = '\0'; // the name is the bytes after it, with no terminator
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (abstract ? 0 : 1));
        static const char ready[] = "READY=1";
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Never waits on a manager whose queue is full: the open stays bounded.
        if (fd < 0 ||
            sendto(fd, ready, sizeof ready - 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&addr), size) < 0)
            err = errno;
        if (fd >= 0)
            (void)close(fd); // the datagram went, or not, with sendto: nothing is owed through it
    }
    if (err != 0)
        l.log.say("systemd: READY=1: %s", strerror(err));
    errno = saved;
}

// Blocks the stops but while the link waits, so that none is lost between
// two waits, and reads them from a signalfd, which ends any wait. SIGPIPE
// is ignored meanwhile: a caller gone before its answer is only logged.
bool take_signals(lanceur_link &l)
{
    sigset_t old;
    if (sigprocmask(SIG_BLOCK, &l.options.stops, &old) != 0)
        return false;
    (void)sigemptyset(&l.blocked_here); // (cannot fail)
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&l.options.stops, sig) == 1 && sigismember(&old, sig) == 0)
            (void)sigaddset(&l.blocked_here, sig);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, &l.old_pipe); // cannot fail for SIGPIPE
    l.signals_taken = true;
    l.stops = signalfd(-1, &l.options.stops, SFD_NONBLOCK | SFD_CLOEXEC);
    return l.stops >= 0;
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
    l->request_fifo = strdup(request_fifo);
    l->reply_fifo = strdup(reply_fifo);
    const char *failed = nullptr;
    if (l->request_fifo == nullptr || l->reply_fifo == nullptr)
        failed = "ouverture";
    else if (!take_signals(*l))
        failed = "signaux";
    else if (!watch_folder(*l)) // before the reading side: a caller from then on is seen
        failed = "surveillance des FIFO";
    if (failed != nullptr) {
        const int err = errno;
        l->log.say("%s: %s", failed, strerror(err));
        errno = err;
    }
    if (failed != nullptr || !open_request_fifo(*l)) {
        lanceur_close(l); // keeps errno
        return nullptr;
    }
    // Ready once a caller is served from now on: a manager waiting for it
    // (Type=notify) starts what needs the launcher only then.
    notify_ready(*l);
    return l;
}

} // extern "C"
