// lanceur_demo: a stand-in launcher for trying ihm on a PC, and an example
// of what a sound launcher does.
//
// Serves requests one after another until INT or TERM. Each request is
// logged on standard output and answered with one line: the number given
// with -n, or else the command itself when it is a decimal integer, or else
// the command's length in bytes.
//
// It follows the launcher's rules of the README ("What the launcher must
// do"), each of which keeps an answer from reaching the wrong caller; the
// comments below say where.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lanceur.h"

namespace {

volatile std::sig_atomic_t G_stop = 0;

void on_stop(int /*sig*/) { G_stop = 1; }

constexpr const char *usage_line = "usage: lanceur_demo [-n NUMBER] [-d MS] [-t MS] [REQUEST_FIFO REPLY_FIFO]\n";

[[noreturn]] void usage()
{
    fputs(usage_line, stderr);
    fputs("  -n NUMBER  answer every request with NUMBER\n"
          "  -d MS      each command takes MS ms to carry out (0)\n"
          "  -t MS      wait at most MS ms for a caller: to open its reply FIFO, to\n"
          "             finish its request, to read its answer (3000)\n",
          stderr);
    exit(2);
}

[[noreturn]] void bad_value(int opt, const char *value, const char *what)
{
    fprintf(stderr, "lanceur_demo: -%c: '%s' is not %s\n", opt, value, what);
    fputs(usage_line, stderr);
    exit(2);
}

bool parse_int(const char *text, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0;
}

long parse_ms(int opt, const char *text)
{
    long value = 0;
    if (!parse_int(text, value) || value < 0 || value > 86400000)
        bad_value(opt, text, "a number of milliseconds (0 to 86400000)");
    return value;
}

long answer_for(const std::string &request, bool fixed, long number)
{
    long value = 0;
    if (fixed)
        return number;
    if (parse_int(request.c_str(), value))
        return value;
    return static_cast<long>(request.size());
}

// The command's work: a wait that a stop cuts short.
void carry_out(long work_ms, const sigset_t *allowed)
{
    timespec ts{work_ms / 1000, (work_ms % 1000) * 1000000L};
    if (work_ms > 0)
        (void)ppoll(nullptr, 0, &ts, allowed); // ends early only for a stop
}

struct Options {
    bool fixed = false;
    long number = 0;
    long work_ms = 0;
    long wait_ms = 3000;
    const char *request_fifo = nullptr;
    const char *reply_fifo = nullptr;
};

Options parse_options(int argc, char *argv[])
{
    Options o;
    int opt = 0;
    while ((opt = getopt(argc, argv, "n:d:t:")) != -1) {
        if (opt == 'n') {
            if (!parse_int(optarg, o.number) || o.number < INT32_MIN || o.number > INT32_MAX)
                bad_value(opt, optarg, "a 32-bit integer");
            o.fixed = true;
        } else if (opt == 'd') {
            o.work_ms = parse_ms(opt, optarg);
        } else if (opt == 't') {
            o.wait_ms = parse_ms(opt, optarg);
        } else {
            usage();
        }
    }
    if (argc - optind != 0 && argc - optind != 2)
        usage();
    o.request_fifo = optind < argc ? argv[optind] : request_fifo_path;
    o.reply_fifo = optind < argc ? argv[optind + 1] : reply_fifo_path;
    return o;
}

// INT and TERM stay blocked but while we wait, so a stop request is never
// lost between two waits; `allowed` is the mask that lets them in.
// (These calls cannot fail with valid signal numbers.)
void hold_stops(sigset_t &allowed)
{
    sigset_t stops;
    (void)sigemptyset(&stops);
    (void)sigaddset(&stops, SIGINT);
    (void)sigaddset(&stops, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &stops, &allowed);
    (void)sigdelset(&allowed, SIGINT);
    (void)sigdelset(&allowed, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    (void)sigaction(SIGINT, &sa, nullptr);
    (void)sigaction(SIGTERM, &sa, nullptr);
    (void)signal(SIGPIPE, SIG_IGN); // a caller gone before its answer is only logged (rule 5)
}

// What came and went in the FIFOs' folders while a request came in (rules
// 1 and 3), from the end of the request before. A reply FIFO made and
// removed again was a caller's who is gone. Whether the caller whose FIFO
// stands at the reply path wrote into the request: it opened the request
// FIFO after making that FIFO, and before the request ended.
struct Seen {
    bool known = false; // a watch told us
    bool reply_made = false;
    bool reply_came_and_went = false;
    bool opened_since_reply_made = false; // as the request ended
    bool reply_made_after_end = false;    // by the time its caller was bound
};

struct Watch {
    int fd = -1;
    int request_wd = -1;
    int reply_wd = -1;
};

// The folder part of a path, as a file name.
std::string folder_of(const char *path)
{
    return std::string(folder_part(path));
}

// Watches the FIFOs from now on; a watch that cannot be had tells nothing.
Watch watch_fifos(const Options &o)
{
    Watch w;
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0)
        return w;
    w.request_wd = inotify_add_watch(w.fd, folder_of(o.request_fifo).c_str(), IN_OPEN);
    w.reply_wd = inotify_add_watch(w.fd, folder_of(o.reply_fifo).c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MASK_ADD);
    if (w.request_wd < 0 || w.reply_wd < 0) {
        (void)close(w.fd); // no watch: nothing to read
        w.fd = -1;
    }
    return w;
}

void drop(Watch &w)
{
    if (w.fd >= 0)
        (void)close(w.fd); // read as far as it was needed
    w.fd = -1;
}

// Takes in what the watch saw so far, `ended` once the request has ended.
void take_in(Watch &w, const Options &o, Seen &seen, bool ended)
{
    if (w.fd < 0)
        return;
    seen.known = true;
    const std::string_view request_name = base_name(o.request_fifo);
    const std::string_view reply_name = base_name(o.reply_fifo);
    alignas(inotify_event) char buf[4096];
    ssize_t n = 0;
    while ((n = read(w.fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *ev + ev->len);
            const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
            if (ev->wd == w.request_wd && (ev->mask & IN_OPEN) != 0 && name == request_name && !ended)
                seen.opened_since_reply_made = seen.reply_made;
            if (ev->wd != w.reply_wd || name != reply_name)
                continue;
            if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                seen.reply_made = true;
                seen.opened_since_reply_made = false;
                seen.reply_made_after_end = seen.reply_made_after_end || ended;
            } else if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && seen.reply_made) {
                seen.reply_came_and_went = true;
            }
        }
    }
}

// The caller whose request was abandoned, answered -1 and held open until
// its late close has come or the wait bound has passed: while held, no
// other FIFO can have its device and inode, on any kernel and file system
// (rule 4).
struct Abandoned {
    int fd = -1;
    lanceur::Identity fifo;
};

void release(Abandoned &a)
{
    if (a.fd >= 0)
        (void)close(a.fd); // a writing side with nothing more to write
    a.fd = -1;
}

// One request as it came in, and what tells whose it is.
struct Request {
    std::optional<std::string> text; // nothing when it was given up
    int error = 0;                   // why, then
    bool began = false;
    std::optional<lanceur::Identity> first; // the FIFO at the reply path as it began
    Seen seen;
};

Request read_next(lanceur::RequestFifo &fifo, Watch &watch, const Options &o, const sigset_t &allowed,
                  bool awaiting_late_close)
{
    Request r;
    lanceur::Wait wait;
    wait.start_ms = awaiting_late_close ? static_cast<int>(o.wait_ms) : -1;
    wait.rest_ms = static_cast<int>(o.wait_ms);
    wait.allowed = &allowed;
    wait.on_first_byte = [&r, &o] { r.first = lanceur::identity_at(o.reply_fifo); };
    // Up to each read: a caller's side counts as a writer before its open
    // is seen, so a caller seen before the read that ends the request wrote
    // into it, and one not seen by then writes into the next.
    wait.before_read = [&r, &watch, &o] { take_in(watch, o, r.seen, false); };
    r.text = lanceur::read_request(fifo, wait, r.began);
    r.error = r.text ? 0 : errno;
    return r;
}

// Carries the request out, or refuses it, and answers the caller bound to
// it, if any; the caller of an abandoned request is then held.
void serve_request(Request &r, Watch &watch, const Options &o, const sigset_t &allowed, Abandoned &abandoned)
{
    // Bound to the caller before the command runs (rule 2).
    const auto caller = lanceur::open_reply(o.reply_fifo, static_cast<int>(o.wait_ms));
    const int open_error = caller ? 0 : errno;
    take_in(watch, o, r.seen, true);
    // Whose request it is: the caller whose FIFO stood at the reply path
    // when it began, if that one stands there still. Nobody held it in
    // between, so its change time counts.
    const bool theirs = caller && r.first && r.first->unchanged(caller->fifo);
    // A caller gone before its request was read, its FIFO since replaced
    // by the next caller's, who has not written into it: nothing is owed
    // to that one, whose own request comes next (rules 1 and 3).
    const bool joined = r.seen.opened_since_reply_made && !r.seen.reply_made_after_end;
    const bool gone = caller && r.text && r.seen.known &&
                      (r.text->empty() ? r.seen.reply_came_and_went : !theirs && !joined);
    long value = -1;
    if (!r.text) {
        printf("requête incomplète: abandonnée, réponse: -1\n");
    } else if (gone) {
        printf("requête d'un appelant parti (%zu octets): %s => non exécutée, sans réponse\n", r.text->size(),
               r.text->c_str());
        (void)close(caller->fd); // its reader is another caller, owed nothing for this
        return;
    } else if (caller && !theirs) {
        printf("requête de deux appelants (%zu octets): %s => non exécutée, réponse: -1\n", r.text->size(),
               r.text->c_str());
    } else {
        // Half a line while the command runs, so that one can see it run.
        printf("requête (%zu octets): %s", r.text->size(), r.text->c_str());
        (void)fflush(stdout); // a log that cannot be written is no reason to stop
        carry_out(o.work_ms, &allowed);
        value = answer_for(*r.text, o.fixed, o.number);
        printf(" => réponse: %ld\n", value);
    }
    const std::string reply = std::to_string(value) + "\n";
    int err = open_error;
    // An abandoned request's caller keeps its FIFO held by us past the -1.
    const int held = caller && !r.text && theirs ? dup(caller->fd) : -1;
    if (caller && (r.text || theirs)) {
        err = lanceur::answer(*caller, o.reply_fifo, reply, static_cast<int>(o.wait_ms));
    } else if (caller) {
        (void)close(caller->fd); // not the caller who stalled: nothing is owed to this one
        err = ESTALE;
    }
    if (err != 0)
        printf("réponse perdue: %s: %s\n", o.reply_fifo, strerror(err));
    if (held >= 0 && err == 0) {
        abandoned.fd = held;
        abandoned.fifo = caller->fifo;
    } else if (held >= 0) {
        (void)close(held); // its caller got nothing: no late close to tell
    }
}

// Serves requests one after another until a stop; 1 when the request FIFO
// fails.
int serve(const Options &o, const sigset_t &allowed)
{
    // A reading side is open at every moment (rule 1), and the watch on the
    // FIFOs covers each request from the end of the one before.
    Watch watch = watch_fifos(o);
    lanceur::RequestFifo fifo{o.request_fifo};
    fifo.fd = open(o.request_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo.fd < 0) {
        perror(o.request_fifo);
        drop(watch);
        return 1;
    }
    // Said once the watch and the reading side are there: a caller from now
    // on is seen whole.
    printf("lanceur_demo: attente sur %s, réponses dans %s\n", o.request_fifo, o.reply_fifo);
    Abandoned abandoned;
    int status = 0;
    while (!G_stop) {
        Request r = read_next(fifo, watch, o, allowed, abandoned.fd >= 0);
        if (!r.text && r.error == EINTR)
            continue;
        // This request's watch, taken in at its end; the next one's begins.
        Watch mine;
        if (r.began) {
            mine = watch;
            watch = watch_fifos(o);
        }
        const bool late = r.text && r.first && abandoned.fd >= 0 && r.first->is(abandoned.fifo);
        if (r.began || r.error == ETIMEDOUT)
            release(abandoned);
        if (!r.text && r.error == ETIMEDOUT && !r.began)
            continue; // no late close came in time: nothing more to wait for
        if (!r.text && r.error != ETIMEDOUT) {
            errno = r.error;
            perror(o.request_fifo);
            status = 1;
            drop(mine);
            break;
        }
        if (late) { // rule 4
            printf("suite de la requête abandonnée (%zu octets): non exécutée\n", r.text->size());
        } else {
            serve_request(r, mine, o, allowed, abandoned);
        }
        drop(mine);
    }
    drop(watch);
    release(abandoned);
    if (fifo.fd >= 0)
        (void)close(fifo.fd); // stopping: a reading side with nothing to read
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    const Options o = parse_options(argc, argv);
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); // a log line per request, at once
    sigset_t allowed;
    hold_stops(allowed);

    bool created = false;
    if (mkfifo(o.request_fifo, 0600) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        perror(o.request_fifo);
        return 1;
    }
    const int status = serve(o, allowed);
    if (created && unlink(o.request_fifo) != 0)
        perror(o.request_fifo);
    printf("lanceur_demo: arrêt\n");
    return status;
}
