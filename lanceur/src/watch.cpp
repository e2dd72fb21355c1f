// The watch of the FIFOs' folders and the marks the link puts into it.
#include "watch.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace lanceur_impl {

// printf's form, through vsnprintf: the library takes nothing of the C++
// run time, so that C programs link it.
void Log::say(const char *format, ...) const // NOLINT(cert-dcl50-cpp)
{
    char text[640];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args); // a longer line is cut, not lost
    va_end(args);
    if (line != nullptr)
        line(context, text);
    else
        (void)fprintf(stderr, "lanceur: %s\n", text); // a log that cannot be written is no reason to stop
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

namespace {

// The folder part of a path into `folder`: "." for none, "/" for the root.
bool folder_of(const char *path, char (&folder)[PATH_MAX])
{
    const char *slash = strrchr(path, '/');
    const std::size_t n = slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= sizeof folder) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (n == 0)
        memcpy(folder, ".", 2);
    else {
        memcpy(folder, path, n);
        folder[n] = '\0';
    }
    return true;
}

void take_event(Watch &w, const inotify_event &ev, bool &marked, const Log &log)
{
    const char *name = ev.len > 0 ? ev.name : "";
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Changes lost: whatever came in between counts as another generation.
        log.say("événements perdus: les demandes en cours seront refusées");
        w.gen += 2;
        w.suspect = true;
    } else if (ev.wd == w.mark_wd) {
        marked = true;
    } else if (ev.wd == w.reply_wd && strcmp(name, w.reply_name) == 0 &&
               (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        ++w.gen;
        w.suspect = w.suspect || w.writes > w.settled;
    } else if (ev.wd == w.fifo_wd && (ev.mask & IN_MODIFY) != 0) {
        ++w.writes;
    }
    if (ev.wd == w.request_wd && strcmp(name, w.request_name) == 0 && (ev.mask & IN_CLOSE_WRITE) != 0) {
        w.closed_lo = w.closed ? w.closed_lo : w.gen;
        w.closed_hi = w.gen;
        w.closed = true;
    }
}

} // namespace

bool watch_fifos(Watch &w, const char *request_fifo, const char *reply_fifo)
{
    char request_folder[PATH_MAX];
    char reply_folder[PATH_MAX];
    if (!folder_of(request_fifo, request_folder) || !folder_of(reply_fifo, reply_folder))
        return false;
    w.request_name = base_name(request_fifo);
    w.reply_name = base_name(reply_fifo);
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0 || pipe2(w.marks, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    // The pipe is watched through our own descriptor's name, which no one
    // else can change.
    char mark_path[40];
    (void)snprintf(mark_path, sizeof mark_path, "/proc/self/fd/%d", w.marks[1]); // fits
    w.mark_wd = inotify_add_watch(w.fd, mark_path, IN_MODIFY);
    w.request_wd = inotify_add_watch(w.fd, request_folder, IN_CLOSE_WRITE);
    w.reply_wd = inotify_add_watch(w.fd, reply_folder, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MASK_ADD);
    return w.mark_wd >= 0 && w.request_wd >= 0 && w.reply_wd >= 0;
}

bool watch_writes(Watch &w, int fd)
{
    // Through our own descriptor: the FIFO we serve, whatever the path names.
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd); // fits
    w.fifo_wd = inotify_add_watch(w.fd, path, IN_MODIFY);
    return w.fifo_wd >= 0;
}

bool watch_writers(Watch &w, int fd)
{
    // Told by file handles, as a user may: no event opens the FIFO.
    w.writers_fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
    if (w.writers_fd < 0)
        return false;
    // The FIFO we hold, whatever the path names by now: its writes, and the
    // closes of its writing sides, which no writer can do without.
    if (fanotify_mark(w.writers_fd, FAN_MARK_ADD, FAN_MODIFY | FAN_CLOSE_WRITE, fd, nullptr) != 0) {
        const int err = errno;
        (void)close(w.writers_fd); // nothing queued in it yet
        w.writers_fd = -1;
        errno = err;
        return false;
    }
    return true;
}

namespace {

// The users process `pid` is of: its real, effective, saved and
// file-system ones, from its status; false once it is gone. All four, as
// a set-user-ID program of root's that another user runs has root's
// effective user but writes what that user makes it write.
bool users_of(pid_t pid, uid_t (&ids)[4])
{
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid)); // fits
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Its name, state and ids come first, well within this.
    char status[1024];
    const ssize_t n = read(fd, status, sizeof status - 1);
    (void)close(fd); // read only
    if (n <= 0)
        return false;
    status[n] = '\0';
    char *line = strstr(status, "\nUid:");
    if (line == nullptr)
        return false;
    char *end = line + 5;
    for (uid_t &id : ids) {
        const char *from = end;
        id = static_cast<uid_t>(strtoul(from, &end, 10));
        if (end == from)
            return false;
    }
    return *end == '\n';
}

void add_users(Users &into, pid_t pid)
{
    uid_t ids[4] = {};
    if (pid <= 0) // not told, as to a launcher that is not root's
        return;
    if (!users_of(pid, ids)) {
        into.untold = true;
        return;
    }
    for (const uid_t uid : ids) {
        bool known = false;
        for (int i = 0; i < into.n; ++i)
            known = known || into.ids[i] == uid;
        if (known)
            continue;
        if (into.n < Users::max)
            into.ids[into.n++] = uid;
        else
            into.untold = true;
    }
}

// The close of a process that wrote in this request, told apart from its
// write as the write was taken in before it came: the writer's own.
bool wrote_before(const Writers &w, pid_t pid)
{
    for (int i = 0; i < w.n_wrote_pids; ++i)
        if (w.wrote_pids[i] == pid)
            return true;
    return false;
}

// One event of a writer: its write, with its users and process, or a close
// of its with no write of its before.
void take_writer_event(Writers &into, const fanotify_event_metadata &ev)
{
    into.lost = into.lost || (ev.mask & FAN_Q_OVERFLOW) != 0;
    if ((ev.mask & FAN_MODIFY) != 0) {
        ++into.writes;
        add_users(into.wrote, ev.pid);
        if (into.n_wrote_pids < Users::max)
            into.wrote_pids[into.n_wrote_pids++] = ev.pid;
    } else if ((ev.mask & FAN_CLOSE_WRITE) != 0 && !wrote_before(into, ev.pid)) {
        add_users(into.closed_only, ev.pid);
    }
}

} // namespace

void count_writers(Watch &w, Writers &into)
{
    if (w.writers_fd < 0)
        return;
    char events[4096];
    for (;;) {
        const ssize_t n = read(w.writers_fd, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // EAGAIN: all taken in. Any other failure leaves them untold.
            into.lost = into.lost || (n < 0 && errno != EAGAIN);
            return;
        }
        // Each event is copied out: with its file handle after it, the next
        // one need not stand where its 64-bit mask may be read in place.
        fanotify_event_metadata ev{};
        for (std::size_t at = 0; at + sizeof ev <= static_cast<std::size_t>(n); at += ev.event_len) {
            memcpy(&ev, events + at, sizeof ev);
            if (ev.event_len < sizeof ev) { // no event is shorter: the rest cannot be read
                into.lost = true;
                break;
            }
            if (ev.fd >= 0)
                (void)close(ev.fd); // none is given with file handles; should one come, it is not ours to keep
            take_writer_event(into, ev);
        }
    }
}

void drop(Watch &w)
{
    // A watch and a pipe no longer needed: nothing to lose with them.
    if (w.fd >= 0)
        (void)close(w.fd);
    if (w.writers_fd >= 0)
        (void)close(w.writers_fd);
    for (int &end : w.marks)
        if (end >= 0)
            (void)close(end);
    w.fd = w.writers_fd = w.marks[0] = w.marks[1] = -1;
}

void mark(Watch &w, const Log &log)
{
    char m = 'm';
    // Read back at once, so that the pipe never fills.
    if (write(w.marks[1], &m, 1) != 1 || read(w.marks[0], &m, 1) != 1) {
        log.say("marque impossible: %s: les demandes en cours seront refusées", strerror(errno));
        w.gen += 2;
        w.suspect = true;
        return;
    }
    bool marked = false;
    while (!marked) {
        if (w.at >= w.len) {
            w.len = read(w.fd, w.buf, sizeof w.buf);
            w.at = 0;
        }
        if (w.len <= 0) { // the mark itself lost in an overflow
            log.say("marque perdue: les demandes en cours seront refusées");
            w.gen += 2;
            w.suspect = true;
            return;
        }
        const auto *ev = reinterpret_cast<const inotify_event *>(w.buf + w.at);
        w.at += static_cast<ssize_t>(sizeof *ev + ev->len);
        take_event(w, *ev, marked, log);
    }
}

} // namespace lanceur_impl
