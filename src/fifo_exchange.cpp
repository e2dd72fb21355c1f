#include "fifo_exchange.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link.h"
#include "messages.h"
#include "signals.h"

namespace {

// Request FIFO (ihm->lanceur), created by the launcher.
const char *const G_ihm_lanceur_fifo = request_fifo_path;
// Reply FIFO (lanceur->ihm), created and removed by each run.
const char *const G_lanceur_ihm_fifo = reply_fifo_path;

// Our reply FIFO, as made.
struct Made {
    struct stat reply;     // its owner and bits: whom it lets answer
    int leftover_fd;       // a dead run's FIFO it replaced, held open for reading
                           // until the request FIFO is open, or -1
    bool for_the_launcher; // made as the launcher's user, who reaches it only by its path
    int request_held;      // the request FIFO our command went into, held by path, or -1
    FifoId request;        // which FIFO that is
};

void trace(bool verbose, const char *line)
{
    if (verbose)
        puts(line);
}

// Removes the reply FIFO if it is still this run's, or leaves it to a
// keeper when an answer is owed, then ends the process. Called with the
// ending signals held, as the whole exchange runs.
[[noreturn]] void myexit(int res)
{
    leave_the_link();
    exit(res);
}

[[noreturn]] void fail(const char *message, int res)
{
    perror(message);
    myexit(res);
}

static_assert(folder_part(request_fifo_path).size() < PATH_MAX && folder_part(reply_fifo_path).size() < PATH_MAX,
              "a FIFO's folder must fit a path buffer");

// The folder that holds `path`, as a terminated string in `name`.
void copy_folder(const char *path, char (&name)[PATH_MAX])
{
    const std::string_view dir = folder_part(path);
    name[dir.copy(name, dir.size())] = '\0';
}

// Opens the folder that holds `path`; -1 when it cannot (errno tells).
int open_folder(const char *path, int flags)
{
    char name[PATH_MAX];
    copy_folder(path, name);
    return open(name, flags | O_DIRECTORY | O_CLOEXEC);
}

// ---- What root trusts --------------------------------------------------

// The FIFOs' folders as root trusts them, each held from the walk on and
// never opened again by name; -1 for runs of other users, who follow the
// paths as given.
struct Folders {
    int reply_dir = -1;     // readable where it can be, for its lock
    int request_dir = -1;   // the same descriptor where both FIFOs share it
    uid_t reply_owner = 0;  // whose the folders are
    uid_t request_owner = 0;
    bool owner_reads = true; // the reply folder's owner may list it
};

// One folder on the way, as held when it was judged.
struct Seen {
    uid_t uid;
    mode_t mode;
};

constexpr int most_folders = 64;

// Whether root can trust the way to the last folder of `seen`: no one but
// root and that folder's owner could have changed where it leads. Each
// folder on the way is root's or the owner's, and only they can write it,
// but for a sticky folder of root's (as /tmp): there no one else can move
// or replace an entry of theirs, and the next folder on the way is one.
// The FIFO folder itself no one else can write, sticky or not.
bool trusted_way(const Seen *seen, int n)
{
    constexpr mode_t others_write = S_IWGRP | S_IWOTH;
    const uid_t owner = seen[n - 1].uid;
    for (int i = 0; i < n; ++i) {
        const Seen &f = seen[i];
        const bool sticky_roots = f.uid == 0 && (f.mode & S_ISVTX) != 0 && i + 1 < n;
        if ((f.uid != 0 && f.uid != owner) || ((f.mode & others_write) != 0 && !sticky_roots))
            return false;
    }
    return true;
}

// Cuts `path` in place into the names of its folders ("." is judged again
// as itself), and gives back how many there are.
int names_on_the_way(char *path, const char *(&names)[most_folders])
{
    int count = 0;
    char *saved = nullptr;
    for (char *name = strtok_r(path, "/", &saved); name != nullptr; name = strtok_r(nullptr, "/", &saved)) {
        // No way back up: each folder's judge is the one above it. (The
        // root and its names fill at most most_folders places.)
        // GCOVR_EXCL_START: the suite's paths hold no "..", and its folders are not that deep
        if (strcmp(name, "..") == 0 || count + 1 == most_folders) {
            errno = EACCES;
            fail(msg_open_request, status_failure);
        }
        // GCOVR_EXCL_STOP
        names[count++] = name;
    }
    return count;
}

// Opens the folder `name` below `fd` through no link, with `flags`: -1 and
// errno ELOOP where a link stands.
int open_below(int fd, const char *name, int flags)
{
    constexpr int always = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(fd, name, flags | always);
    if (next < 0 && flags != O_PATH && errno == EACCES)
        next = openat(fd, name, O_PATH | always); // a folder we may write but not list
    struct stat st {};
    if (next < 0 && errno == ENOTDIR && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return next;
}

// Opens the folder of `fifo` from "/", one name at a time, through no
// link, and judges the way from what it holds: each folder is looked at
// through the descriptor the next one is opened from, so nothing can be
// swapped in between. A relative path starts from the working folder's
// path. The last folder is opened with `last_flags`, and `last` tells what
// it is. Fails the run with `message` and `res` when a folder cannot be
// reached, with the request open's message when it cannot be trusted
// (ELOOP for a link, EACCES), before anything is made.
int trusted_folder(const char *fifo, int last_flags, Seen &last, const char *message, int res)
{
    char path[2 * PATH_MAX + 1] = "";
    if (fifo[0] != '/' && getcwd(path, PATH_MAX) == nullptr)
        fail(message, res);
    std::size_t len = strlen(path);
    path[len++] = '/';
    const std::string_view folder = folder_part(fifo);
    path[len + folder.copy(path + len, folder.size())] = '\0';

    const char *names[most_folders];
    const int count = names_on_the_way(path, names);

    // The root is looked at by its name, and the first folder opened by its
    // full path: nobody but root can put another root in its place. Each
    // folder below is opened from the one above it.
    Seen seen[most_folders];
    struct stat st {};
    if (stat("/", &st) != 0)
        fail(message, res);
    seen[0] = {st.st_uid, st.st_mode};
    int fd = count == 0 ? open("/", last_flags | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    for (int i = 0; i < count; ++i) {
        char first[NAME_MAX + 2] = "/";
        const char *name = i == 0 ? strncat(first, names[0], NAME_MAX) : names[i];
        const int next = open_below(fd, name, i + 1 == count ? last_flags : O_PATH);
        if (next < 0)
            fail(errno == ELOOP ? msg_open_request : message, errno == ELOOP ? status_failure : res);
        if (fstat(next, &st) != 0)
            fail(message, res);
        seen[i + 1] = {st.st_uid, st.st_mode};
        // The folders on the way stay open to the end: closing them would
        // cost a call each and give back nothing a run needs.
        fd = next;
    }
    const int n = count + 1;
    if (!trusted_way(seen, n)) {
        errno = EACCES;
        fail(msg_open_request, status_failure);
    }
    last = seen[n - 1];
    return fd;
}

// Root's trust, decided first, before it looks at, makes or opens anything
// in the FIFOs' folders: the way to each folder (one walk where they share
// it) by trusted_way; then, at each try to send, the request FIFO by
// refuse_unless_fifo and refuse_unless_trusted.
Folders trust_the_path()
{
    Folders folders;
    Seen last{};
    folders.reply_dir = trusted_folder(G_lanceur_ihm_fifo, O_RDONLY, last, msg_create_reply, status_busy);
    folders.reply_owner = last.uid;
    folders.owner_reads = (last.mode & S_IRUSR) != 0;
    if (folder_part(G_ihm_lanceur_fifo) == folder_part(G_lanceur_ihm_fifo)) {
        folders.request_dir = folders.reply_dir;
        folders.request_owner = folders.reply_owner;
    } else { // GCOVR_EXCL_START: the builds under test keep both FIFOs in one folder
        folders.request_dir = trusted_folder(G_ihm_lanceur_fifo, O_PATH, last, msg_open_request, status_failure);
        folders.request_owner = last.uid;
    } // GCOVR_EXCL_STOP
    return folders;
}

// ---- The reply FIFO ----------------------------------------------------

// Every step on the reply FIFO is taken from its folder, held open for the
// whole run, so that the steps cannot land in different places: the one
// root trusted, or else the one the path names. Clients take turns through
// a lock on it. The descriptor stays open, so the system drops the lock
// when the process ends, however it ends, or when a keeper it left ends.
// Returns false when no lock can be had there: a folder we may write but
// not read, whose descriptor cannot be locked, or a file system without
// locks.
bool hold_reply_dir(int trusted)
{
    int fd = trusted >= 0 ? trusted : open_folder(G_lanceur_ihm_fifo, O_RDONLY);
    // A folder we may write but not list takes a FIFO all the same.
    if (fd < 0 && errno == EACCES)
        fd = open_folder(G_lanceur_ihm_fifo, O_PATH);
    if (fd < 0)
        fail(msg_create_reply, status_busy);
    G_signal_state.dir_fd = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        // Another run, or the keeper of one, holds the link.
        errno = EEXIST;
        fail(msg_create_reply, status_busy);
    }
    return false;
}

// `name` in `dir` names the file `fd` holds. While it is held, its inode
// cannot pass to another file, so device and inode tell it.
bool names_the_held(int dir, const char *name, int fd)
{
    struct stat held {};
    return fstat(fd, &held) == 0 && names_the_fifo(dir, name, fifo_id(held));
}

// Where the request FIFO is looked up, at every try and while the answer
// is awaited: root from the folder it checks, and never through a link;
// others by the path as given.
struct RequestPlace {
    int dir = AT_FDCWD;
    const char *name = G_ihm_lanceur_fifo;
    bool trusted = false;  // root's: the folder it walked, whose owner is
    uid_t owner = 0;
    int nofollow = 0;      // O_NOFOLLOW for root
    int stat_nofollow = 0; // AT_SYMLINK_NOFOLLOW for root
};

RequestPlace find_request_fifo(const Folders &folders)
{
    RequestPlace place;
    if (folders.request_dir < 0)
        return place;
    place.dir = folders.request_dir;
    place.name = base_name(G_ihm_lanceur_fifo);
    place.trusted = true;
    place.owner = folders.request_owner;
    place.nofollow = O_NOFOLLOW;
    place.stat_nofollow = AT_SYMLINK_NOFOLLOW;
    return place;
}

// Bytes unread in the request FIFO while a launcher reads it are the request
// of the run that died: written after them, ours would be read as part of
// it. They are left to the launcher alone, with that run's FIFO still in
// place, so that a launcher that notes whose FIFO stood there when a request
// began sees two callers if ours joins it all the same.
void let_the_dead_request_be_read(const RequestPlace &place)
{
    struct stat st {};
    if (fstatat(place.dir, place.name, &st, place.stat_nofollow) != 0 ||
        !S_ISFIFO(st.st_mode))
        return; // no launcher's FIFO to look into: the request step says so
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

// A FIFO at the reply path is a dead run's only if we can take the lock on
// it: a live run that could not lock the folder holds one on its FIFO, as
// its keeper does after it, and a run that locked the folder keeps every
// newcomer out. Only one newcomer can take it, and it removes the FIFO
// before it lets go, so nothing can come between its lock and its removal.
// A launcher may be blocked opening it for that run's answer: opening it
// for reading lets the launcher go, and the late answer is dropped with it.
// A FIFO we cannot open is another user's, who may be a live run that
// cannot read the folder, even while we hold the folder's lock: it stays,
// as anything else at the path does, not ours to take. Gives back whether
// the path is free now.
bool take_leftover(int &leftover_fd, const RequestPlace &place)
{
    const int dir = G_signal_state.dir_fd;
    struct stat st {};
    // Looked at first, so that nothing but a FIFO is ever opened there.
    if (fstatat(dir, reply_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    leftover_fd = openat(dir, reply_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    // Locked, then looked at again: what the path names now is what we
    // hold the lock on, and stays there until we remove it.
    if (leftover_fd < 0 || flock(leftover_fd, LOCK_EX | LOCK_NB) != 0 ||
        !names_the_held(dir, reply_name, leftover_fd)) {
        if (leftover_fd >= 0)
            (void)close(leftover_fd); // a read side: nothing read
        leftover_fd = -1;
        errno = EEXIST; // a live run's, or no telling
        return false;
    }
    let_the_dead_request_be_read(place);
    return unlinkat(dir, reply_name, 0) == 0;
}

// What we opened at the reply path is the FIFO we made: a FIFO of the
// user we made it as, under that one name. Whoever else can write the
// folder may have put another file there in between.
bool is_the_fifo_we_made(const struct stat &st)
{
    return S_ISFIFO(st.st_mode) && st.st_nlink == 1 && st.st_uid == G_signal_state.maker;
}

// Makes the reply FIFO as G_signal_state.maker. Its owner alone may read and
// write it: nobody else could take the answer. Root makes it as the user
// of the folder it trusted, who can then answer, so that it changes no
// file's owner and can give away nothing it did not make now.
int make_reply_fifo(int dir)
{
    const uid_t maker = G_signal_state.maker;
    const uid_t euid = G_signal_state.euid;
    if (maker == euid)
        return mkfifoat(dir, reply_name, 0600);
    // setfsuid tells no failure, but the next call tells what it had set.
    (void)setfsuid(maker);
    const int rc = mkfifoat(dir, reply_name, 0600);
    const int err = errno;
    const int was = setfsuid(euid);
    if (was == static_cast<int>(euid)) {
        G_signal_state.maker = euid; // made as root: then the launcher cannot answer, and is sent nothing
    } else if (was != static_cast<int>(maker)) {
        (void)setfsuid(euid); // only going back failed: once more, and the run keeps the maker's rights at worst
    }
    errno = err;
    return rc;
}

// Without the folder's lock, or where another may take ours without it,
// ours is ours once we hold the lock on it and the path still names it.
// Between our mkfifo and now a newcomer may have taken it for a dead run's:
// then it holds that lock still, or it has removed ours already, as it
// removes what it took before it lets go, and nothing at the path is ours.
// Once we hold it, nobody else can take it. `made` is what our descriptor
// holds.
void claim_our_fifo(int fd, const struct stat &made)
{
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK)
        return; // a file system without locks: the run goes on alone
    if (locked && names_the_fifo(G_signal_state.dir_fd, reply_name, fifo_id(made)))
        return;
    G_signal_state.stage = nothing_made;
    errno = EEXIST;
    fail(msg_create_reply, status_busy);
}

// Unclaimed, a failed open removes nothing: what stands there is left to
// be taken over as a dead run's. Ours gone already means that a newcomer
// took it, and the link is the newcomer's.
[[noreturn]] void fail_unclaimed_open()
{
    G_signal_state.stage = nothing_made;
    if (errno == ENOENT) {
        errno = EEXIST;
        fail(msg_create_reply, status_busy);
    }
    fail(msg_open_reply, status_failure);
}

// Opened before anything is sent: an answer then always finds its reader,
// and a FIFO we cannot read costs no command. Holding a writing side
// ourselves, the open returns at once and a read never ends early.
// `claim`: whether ours must be claimed (claim_our_fifo).
void open_reply_fifo(Made &made, bool claim)
{
    const int fd = openat(G_signal_state.dir_fd, reply_name, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && claim)
        fail_unclaimed_open();
    if (fd < 0)
        fail(msg_open_reply, status_failure);
    const bool told = fstat(fd, &made.reply) == 0;
    // Claimed before it is judged: a newcomer may have taken it since, and
    // it would no longer look like what we made.
    if (told && claim)
        claim_our_fifo(fd, made.reply);
    if (!told || !is_the_fifo_we_made(made.reply)) {
        const int err = told ? EPERM : errno;
        (void)close(fd); // not ours, or no telling: nothing read or written through it
        // What the name gives is not what we made, wherever that went: the
        // run removes nothing. No telling: what stands there is ours only if
        // it is a FIFO of the user we made it as, and unclaimed not even then.
        if (told || claim)
            G_signal_state.stage = nothing_made;
        errno = err;
        fail(msg_open_reply, status_failure);
    }
    G_signal_state.reply_id = fifo_id(made.reply);
    G_signal_state.reply_fd = fd;
}

Made create_reply_fifo(bool verbose, const Folders &folders, const RequestPlace &place)
{
    Made made{{}, -1, false, -1, {}};
    G_signal_state.maker = folders.reply_dir >= 0 ? folders.reply_owner : G_signal_state.euid;
    // Under the folder's lock no claim is needed where whoever can open our
    // FIFO to take it takes that lock first: runs of the user we make it
    // as, to whom the folder is as readable, and root, who reads any. Not
    // so for root's FIFO, made as the folder's owner, when that owner may
    // not list its own folder.
    const bool claim = !hold_reply_dir(folders.reply_dir) || !folders.owner_reads;
    const int dir = G_signal_state.dir_fd;
    int rc = make_reply_fifo(dir);
    if (rc != 0 && errno == EEXIST && take_leftover(made.leftover_fd, place))
        rc = make_reply_fifo(dir);
    if (rc != 0)
        fail(msg_create_reply, status_busy);
    G_signal_state.stage = fifo_made;
    trace(verbose, trace_created);
    open_reply_fifo(made, claim);
    return made;
}

// The request path must be the launcher's FIFO: opening anything else for
// writing would write into a file or wake a device. Looked at before the
// open, so that the usual case opens no device, and on the descriptor
// after it, as the path may name something else by then. `rc` is the
// stat's.
void refuse_unless_fifo(int rc, const struct stat &st)
{
    if (rc != 0)
        fail(msg_open_request, status_failure);
    if (!S_ISFIFO(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
        fail(msg_open_request, status_failure);
    }
}

// The last of root's rules, at every try: the request FIFO in the folder
// it trusted belongs to root or to that folder's owner. The folder's own
// bits were judged by the walk; only its owner or root can change them.
// Others follow the path as given, and are not asked.
void refuse_unless_trusted(const RequestPlace &place, const struct stat &request)
{
    if (!place.trusted || request.st_uid == 0 || request.st_uid == place.owner)
        return;
    errno = EACCES;
    fail(msg_open_request, status_failure);
}

// The launcher owns its request FIFO, and must be able to open ours to
// answer. Ours is 0600 at most, so only its owner can, or root; run as
// someone the launcher cannot answer, we send nothing, rather than wait for
// ever for an answer that cannot come, holding the link. Returns whether
// ours belongs to another user than us, as root's does when made for the
// launcher: then the launcher reaches it by its path alone.
bool let_the_launcher_answer(const struct stat &request, const struct stat &reply)
{
    const uid_t launcher = request.st_uid;
    if (launcher == 0 || (launcher == reply.st_uid && (reply.st_mode & S_IWUSR) != 0))
        return reply.st_uid != G_signal_state.euid;
    errno = EACCES;
    fail(msg_open_reply, status_failure);
}

// The path of our reply FIFO, as the launcher follows it, names the FIFO we
// hold: not only in the folder we hold, which may have been moved.
bool reply_path_is_ours() { return names_our_reply(AT_FDCWD, G_lanceur_ihm_fifo); }

// A launcher answers only after reading a request, and ours could not be
// read before now: whatever came is an earlier caller's late answer.
void drop_late_answers()
{
    char late[answer_max + 1];
    while (read(G_signal_state.reply_fd, late, sizeof late) > 0) {
    }
}

// Sleeps until something changes in the request FIFO's folder, 100 ms at
// most, with the ending signals let in. The watch only wakes us sooner:
// every try looks again for itself, so an event missed or extra costs no
// more than a try. Made at the first wait, so a run that never waits pays
// nothing for it.
void wait_for_a_reader(int &watch)
{
    if (watch == -1) {
        char folder[PATH_MAX];
        copy_folder(G_ihm_lanceur_fifo, folder);
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 &&
            inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_OPEN) < 0) {
            // A folder we may not read, or no instance left: the timer
            // alone wakes us.
            (void)close(watch); // an instance with no watch: nothing to read
            watch = -2;
        }
    }
    constexpr timespec look_again{0, 100000000};
    pollfd p{watch, POLLIN, 0}; // a negative descriptor is passed over
    (void)poll_letting_signals_in(&p, 1, &look_again); // woken, timed out or signalled: each means try again
    char events[4096];
    while (watch >= 0 && read(watch, events, sizeof events) > 0) {
    }
}

// Opens the request FIFO for writing once a launcher reads it, and keeps
// the FIFO held by path (`request_held`), so that its inode cannot pass to
// a launcher's new FIFO while we wait for the answer. Waits without limit
// for a reader of the FIFO that the path names now: a launcher started
// again on a new FIFO is found, one gone with its FIFO fails the run.
int open_request_fifo(Made &made, const RequestPlace &place)
{
    int watch = -1;
    int fd = -1;
    for (;;) {
        // Held, not merely looked at: what is checked is what is compared
        // with the descriptor we write into.
        made.request_held = openat(place.dir, place.name, O_PATH | O_CLOEXEC | place.nofollow);
        if (made.request_held < 0)
            fail(msg_open_request, status_failure);
        struct stat st {};
        refuse_unless_fifo(fstat(made.request_held, &st), st);
        refuse_unless_trusted(place, st);
        made.for_the_launcher = let_the_launcher_answer(st, made.reply) || made.for_the_launcher;
        // The launcher of another user reaches us only through the path: if
        // it names another file now, nobody could answer the command. Looked
        // at before the open: a failure after it would leave an empty request.
        if (made.for_the_launcher && !reply_path_is_ours()) {
            errno = EPERM;
            fail(msg_open_reply, status_failure);
        }
        const FifoId checked = fifo_id(st);
        // Not blocking: a blocked open would wait on this FIFO even once its
        // launcher is gone for good and another reads a new one.
        fd = openat(place.dir, place.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | place.nofollow);
        if (fd >= 0) {
            refuse_unless_fifo(fstat(fd, &st), st); // what we would write into
            made.request = fifo_id(st);
            // GCOVR_EXCL_START: a rename between the two opens of one try, reached only by chance
            if (!same_fifo(made.request, checked)) {
                // Renamed in between: root trusted another FIFO, and for
                // others the held one is not what the wait compares with.
                if (place.trusted) {
                    errno = EACCES;
                    fail(msg_open_request, status_failure);
                }
                (void)close(made.request_held); // a path descriptor: nothing to flush
                made.request_held = -1;
            }
            // GCOVR_EXCL_STOP
            break;
        }
        if (errno != ENXIO) // ENXIO: nobody reads it yet
            fail(msg_open_request, status_failure);
        (void)close(made.request_held); // a path descriptor: nothing to flush
        made.request_held = -1;
        wait_for_a_reader(watch);
    }
    if (watch >= 0)
        (void)close(watch); // read to its end, and no longer needed
    drop_late_answers();
    if (made.leftover_fd >= 0)
        (void)close(made.leftover_fd); // a read side: what it held is dropped
    return fd;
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

void send_request(const char *cmd, Made &made, const RequestPlace &place, bool verbose)
{
    const int fd_fifo = open_request_fifo(made, place);
    trace(verbose, trace_request_open);
    if (verbose)
        printf(trace_arguments, cmd);

    if (!write_request(fd_fifo, cmd, strlen(cmd)))
        fail(msg_write_request, status_failure);
    // The whole command is in the pipe: it has gone out, and the launcher
    // owes an answer, once this side is closed or our end has closed it.
    G_signal_state.stage = answer_owed;
    if (close(fd_fifo) != 0)
        fail(msg_write_request, status_failure);
    trace(verbose, trace_request_closed);
}

// The integer at the start of a reply line, by atoi's rules, saturated to
// the int range.
int reply_value(const char *answer)
{
    // strtoll parses as atoi does and saturates beyond 64 bits; the rest
    // saturates here, as a 32-bit long does on the board.
    const long long value = strtoll(answer, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A launcher of another user reaches a FIFO made for it through its path
// alone: once the path names another file, no answer can come, and none
// can reach another caller. Looked at while the wait goes on.
void fail_unless_reachable()
{
    if (reply_path_is_ours())
        return;
    G_signal_state.stage = fifo_made; // nothing for a keeper to take
    errno = EPERM;
    fail(msg_read_reply, status_failure);
}

// A launcher keeps its FIFO while it runs, or makes a new one only once it
// has answered: another FIFO at the request path while we wait means that
// the launcher that had our command is gone, and no answer will come. The
// path merely missing does not: a launcher may make it again once it has
// answered. What we hold of the old FIFO keeps its inode from the new one.
void fail_if_the_launcher_is_gone(const Made &made, const RequestPlace &place)
{
    struct stat st {};
    if (fstatat(place.dir, place.name, &st, place.stat_nofollow) != 0 ||
        !S_ISFIFO(st.st_mode) || same_fifo(fifo_id(st), made.request))
        return;
    G_signal_state.stage = fifo_made; // nothing for a keeper to take
    errno = ECONNRESET;
    fail(msg_read_reply, status_failure);
}

// Reads with the ending signals let in only while nothing has come, so that
// a keeper knows how much of the line is in.
int receive_reply(const Made &made, const RequestPlace &place, bool verbose)
{
    char answer[answer_max + 1] = {};
    std::size_t len = 0;
    // How often the wait looks at the paths: a FIFO made for the launcher
    // is reached by its path alone, and needs a closer look.
    constexpr timespec look_again{0, 100000000};
    constexpr timespec look_again_by_path{0, 50000000};

    trace(verbose, trace_reply_open);
    while (len < answer_max && memchr(answer, '\n', len) == nullptr) {
        pollfd p{G_signal_state.reply_fd, POLLIN, 0};
        const int ready = poll_letting_signals_in(&p, 1, made.for_the_launcher ? &look_again_by_path : &look_again);
        if (ready < 0 && errno != EINTR)
            fail(msg_read_reply, status_failure);
        if (ready == 0) {
            if (made.for_the_launcher)
                fail_unless_reachable();
            fail_if_the_launcher_is_gone(made, place);
            continue;
        }
        const ssize_t n = read(G_signal_state.reply_fd, answer + len, answer_max - len);
        if (n > 0) {
            len += static_cast<std::size_t>(n);
            G_signal_state.received = static_cast<std::sig_atomic_t>(len);
        } else if (n == 0) {
            // An end: only something other than our FIFO gives one.
            // GCOVR_EXCL_START: we hold a writing side, so our FIFO never ends
            errno = ENODATA;
            fail(msg_read_reply, status_failure);
            // GCOVR_EXCL_STOP
        } else if (errno != EAGAIN && errno != EINTR) {
            fail(msg_read_reply, status_failure);
        }
    }

    // The first line is the answer; what came after it is dropped.
    const void *newline = memchr(answer, '\n', len);
    if (newline != nullptr)
        len = static_cast<std::size_t>(static_cast<const char *>(newline) - answer) + 1;
    answer[len] = '\0';
    if (verbose)
        printf(trace_read, answer);
    return reply_value(answer);
}

} // namespace

int fifo_exchange(const char *cmd, bool verbose)
{
    hold_ending_signals();
    // As the system set it at exec, which nothing here changes: no call.
    G_signal_state.euid = static_cast<uid_t>(getauxval(AT_EUID));
    const Folders folders = G_signal_state.euid == 0 ? trust_the_path() : Folders{};
    const RequestPlace place = find_request_fifo(folders);
    Made made = create_reply_fifo(verbose, folders, place);
    send_request(cmd, made, place, verbose);
    const int res = receive_reply(made, place, verbose);

    trace(verbose, trace_reply_closed);
    trace(verbose, trace_unlink);
    remove_reply(); // still open, so still surely ours if it stands there
    // Its read side is left to the exit: the answer is in, nothing can
    // reach anyone through it, and a close would cost a call.
    let_ending_signals_in();
    return res;
}
