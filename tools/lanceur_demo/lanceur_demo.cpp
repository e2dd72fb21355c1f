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
#include <algorithm>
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
#include <vector>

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

// The one ordered source the stand-in decides from: a watch of the FIFOs'
// folders for its whole life, in which its own steps stand as marks. A
// mark is a write into a private pipe of its own, watched by the same
// watch, so it stands in the one queue between what came before the step
// and what came after. Every change at the reply path starts a new
// generation of it; a caller writes its request while its FIFO stands
// there, and its FIFO goes only once its bytes have been read (the next
// caller waits for that), so the bytes in the pipe at any moment are of
// the generation standing there then.
struct Watch {
    int fd = -1;
    int request_wd = -1;
    int reply_wd = -1;
    int marks[2] = {-1, -1}; // the private pipe, read and write ends
    int mark_wd = -1;
    const char *request_name = nullptr;
    const char *reply_name = nullptr;
    std::uint64_t gen = 0; // the reply path's generation as of the last mark
    // Writers of the request FIFO that closed since the last request ended,
    // and the generations they closed in.
    bool closed = false;
    std::uint64_t closed_lo = 0;
    std::uint64_t closed_hi = 0;
    // Events read but not taken in yet: those after the last mark.
    alignas(inotify_event) char buf[4096];
    ssize_t len = 0;
    ssize_t at = 0;
};

void drop(Watch &w)
{
    // A watch and a file no longer needed: nothing to lose with them.
    if (w.fd >= 0)
        (void)close(w.fd);
    for (int &end : w.marks)
        if (end >= 0)
            (void)close(end);
    w.fd = w.marks[0] = w.marks[1] = -1;
}

// The watch for the stand-in's life; false, with errno, when it cannot be
// had: without it the stand-in could tell no caller from another.
bool watch_fifos(const Options &o, Watch &w)
{
    w.request_name = base_name(o.request_fifo);
    w.reply_name = base_name(o.reply_fifo);
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0 || pipe2(w.marks, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    // The pipe is watched through our own descriptor's name, which no one
    // else can change.
    const std::string mark = "/proc/self/fd/" + std::to_string(w.marks[1]);
    w.mark_wd = inotify_add_watch(w.fd, mark.c_str(), IN_MODIFY);
    w.request_wd = inotify_add_watch(w.fd, std::string(folder_part(o.request_fifo)).c_str(), IN_CLOSE_WRITE);
    w.reply_wd = inotify_add_watch(w.fd, std::string(folder_part(o.reply_fifo)).c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MASK_ADD);
    return w.mark_wd >= 0 && w.request_wd >= 0 && w.reply_wd >= 0;
}

void take_event(Watch &w, const inotify_event &ev, bool &marked)
{
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Changes lost: whatever came in between counts as another generation.
        printf("événements perdus: les demandes en cours seront refusées\n");
        w.gen += 2;
    } else if (ev.wd == w.mark_wd) {
        marked = true;
    } else if (ev.wd == w.reply_wd && name == w.reply_name &&
               (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        ++w.gen;
    }
    if (ev.wd == w.request_wd && name == w.request_name && (ev.mask & IN_CLOSE_WRITE) != 0) {
        w.closed_lo = w.closed ? w.closed_lo : w.gen;
        w.closed_hi = w.gen;
        w.closed = true;
    }
}

// Puts a mark in the queue and takes in everything before it, and nothing
// after: on return, w.gen is the reply path's generation at the mark.
void mark(Watch &w)
{
    char m = 'm';
    // Read back at once, so that the pipe never fills.
    if (write(w.marks[1], &m, 1) != 1 || read(w.marks[0], &m, 1) != 1) {
        printf("marque impossible: %s: les demandes en cours seront refusées\n", strerror(errno));
        w.gen += 2;
        return;
    }
    bool marked = false;
    while (!marked) {
        if (w.at >= w.len) {
            w.len = read(w.fd, w.buf, sizeof w.buf);
            w.at = 0;
        }
        if (w.len <= 0) { // the mark itself lost in an overflow
            printf("marque perdue: les demandes en cours seront refusées\n");
            w.gen += 2;
            return;
        }
        const auto *ev = reinterpret_cast<const inotify_event *>(w.buf + w.at);
        w.at += static_cast<ssize_t>(sizeof *ev + ev->len);
        take_event(w, *ev, marked);
    }
}

// One request as it came in: its text, and the generations at the reply
// path it can be told of.
struct Request {
    std::optional<std::string> text; // nothing when it was given up
    int error = 0;                   // why, then
    bool began = false;
    // Its bytes as they were read, each piece with the generation it was
    // counted in.
    struct Piece {
        std::uint64_t gen;
        std::size_t size;
    };
    std::vector<Piece> pieces;
    bool closed = false;                // writers closed, in generations
    std::uint64_t closed_lo = 0, closed_hi = 0;
};

// Where the bytes of generation `gen` begin: the pieces after are all its
// own, those before of earlier generations, as generations only grow.
// Nothing when it has none.
std::optional<std::size_t> own_part(const Request &r, std::uint64_t gen)
{
    std::size_t at = r.pieces.size();
    while (at > 0 && r.pieces[at - 1].gen == gen)
        --at;
    if (at == r.pieces.size())
        return std::nullopt;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < at; ++i)
        offset += r.pieces[i].size;
    return offset;
}

// The generation a request is of, if only one can be: its bytes', or for a
// request without bytes, its writers'.
std::optional<std::uint64_t> one_generation(const Request &r)
{
    if (!r.pieces.empty())
        return r.pieces.front().gen == r.pieces.back().gen ? std::optional(r.pieces.back().gen) : std::nullopt;
    if (r.closed && r.closed_lo == r.closed_hi)
        return r.closed_lo;
    return std::nullopt;
}

// The writers' closes so far are this request's.
void close_request(Watch &w, Request &r)
{
    r.closed = w.closed;
    r.closed_lo = w.closed_lo;
    r.closed_hi = w.closed_hi;
    w.closed = false;
}

Request read_next(lanceur::RequestFifo &fifo, Watch &w, const Options &o, const sigset_t &allowed,
                  bool awaiting_late_close)
{
    Request r;
    std::uint64_t before = 0;
    std::uint64_t counted = 0;
    lanceur::Wait wait;
    wait.start_ms = awaiting_late_close ? static_cast<int>(o.wait_ms) : -1;
    wait.rest_ms = static_cast<int>(o.wait_ms);
    wait.allowed = &allowed;
    wait.before_read = [&] {
        mark(w);
        before = w.gen;
    };
    // Bytes counted in the pipe between two marks with no change at the
    // reply path between them are of the generation that stood there
    // all along; where it changed, they are counted again.
    wait.after_count = [&](int n) {
        mark(w);
        counted = w.gen;
        return n == 0 || w.gen == before;
    };
    // At the end, every writer of the request has closed: its close was
    // queued before the pipe told the end, which was before this mark.
    wait.after_read = [&](ssize_t n) {
        if (n > 0) {
            r.pieces.push_back({counted, static_cast<std::size_t>(n)});
        } else if (n == 0) {
            mark(w);
            close_request(w, r);
        }
    };
    r.text = lanceur::read_request(fifo, wait, r.began);
    r.error = r.text ? 0 : errno;
    return r;
}

// The caller now at the reply path, with its FIFO's generation: the one at
// the marks before and after the open, if they agree.
struct Bound {
    std::optional<lanceur::Caller> caller;
    int error = 0;
    std::optional<std::uint64_t> gen;
};

Bound bind_caller(Watch &w, const Options &o, const sigset_t &allowed)
{
    Bound b;
    mark(w);
    const std::uint64_t before = w.gen;
    b.caller = lanceur::open_reply(o.reply_fifo, static_cast<int>(o.wait_ms), &allowed);
    b.error = b.caller ? 0 : errno;
    mark(w);
    if (b.caller && w.gen == before)
        b.gen = before;
    return b;
}

// Answers the bound caller, or lets it go unanswered; 0 or the errno.
int reply_to(Bound &b, const Options &o, long value, bool answered)
{
    if (!b.caller)
        return answered ? b.error : 0;
    if (!answered) {
        (void)close(b.caller->fd); // owed nothing: a writing side with nothing written
        return 0;
    }
    const std::string reply = std::to_string(value) + "\n";
    return lanceur::answer(*b.caller, o.reply_fifo, reply, static_cast<int>(o.wait_ms));
}

// What a request comes to, by the generations it can be told of and the
// caller bound (README, rule 3).
enum class Verdict { own, gone, rest_of_abandoned };

struct Judged {
    Verdict verdict;
    std::size_t own_at = 0; // where the bound caller's own bytes begin
};

Judged judge(const Request &r, const Bound &b, std::optional<std::uint64_t> abandoned)
{
    const auto mine = one_generation(r);
    if (mine && abandoned && *mine == *abandoned)
        return {Verdict::rest_of_abandoned};
    if (mine && b.gen && *mine == *b.gen)
        return {Verdict::own};
    if (!b.gen || r.pieces.empty())
        return {Verdict::gone};
    // The caller there now wrote after callers who are gone: each piece
    // is of one generation, so their bytes and its own are told apart.
    if (const auto at = own_part(r, *b.gen))
        return {Verdict::own, *at};
    return {Verdict::gone};
}

// Carries the request out, or refuses it, and answers the caller bound to
// it, if any. Gives back the generation of a caller answered -1 for a
// request it abandoned.
std::optional<std::uint64_t> serve_request(Request &r, Watch &w, const Options &o, const sigset_t &allowed,
                                           std::optional<std::uint64_t> abandoned)
{
    // Bound to the caller before the command runs (rule 2).
    Bound b = bind_caller(w, o, allowed);
    const Judged j = judge(r, b, abandoned);
    const std::string all = r.text ? *r.text : std::string();
    const std::size_t at = std::min(j.own_at, all.size()); // a request given up keeps no text
    const std::string gone = all.substr(0, at);
    const std::string text = all.substr(at);
    std::optional<std::uint64_t> now_abandoned;
    int err = 0;
    if (j.verdict == Verdict::gone || at > 0)
        printf("requête d'un appelant parti ou qu'on ne peut dire (%zu octets): %s => non exécutée, sans réponse\n",
               gone.size() + (j.verdict == Verdict::gone ? text.size() : 0),
               j.verdict == Verdict::gone ? all.c_str() : gone.c_str());
    switch (j.verdict) {
    case Verdict::rest_of_abandoned:
        printf("suite de la requête abandonnée (%zu octets): non exécutée\n", all.size());
        err = reply_to(b, o, -1, false);
        break;
    case Verdict::gone:
        err = reply_to(b, o, -1, false);
        break;
    case Verdict::own:
        if (!r.text) {
            printf("requête incomplète: abandonnée, réponse: -1\n");
            err = reply_to(b, o, -1, true);
            now_abandoned = err == 0 ? b.gen : std::nullopt;
            break;
        }
        // Half a line while the command runs, so that one can see it run.
        printf("requête (%zu octets): %s", text.size(), text.c_str());
        (void)fflush(stdout); // a log that cannot be written is no reason to stop
        carry_out(o.work_ms, &allowed);
        const long value = answer_for(text, o.fixed, o.number);
        printf(" => réponse: %ld\n", value);
        err = reply_to(b, o, value, true);
        break;
    }
    if (err != 0)
        printf("réponse perdue: %s: %s\n", o.reply_fifo, strerror(err));
    return now_abandoned;
}

// A stop let in by a handler, or still pending where a wait found a
// descriptor ready and returned without letting it in.
bool stop_requested(const sigset_t &allowed)
{
    return G_stop != 0 || lanceur::signal_pending(&allowed);
}

// Opens the request path for reading, and refuses anything but a FIFO: a
// file would be read as requests for ever. Told from the descriptor, so
// the path cannot change in between.
int open_request_fifo(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(path);
    } else if (!S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "lanceur_demo: %s: n'est pas une FIFO\n", path);
    } else {
        return fd;
    }
    if (fd >= 0)
        (void)close(fd); // not ours to read
    return -1;
}

// Serves requests one after another until a stop; 1 when the request FIFO
// or the watch fails.
int serve(const Options &o, const sigset_t &allowed)
{
    // A reading side is open at every moment (rule 1), and the watch on the
    // FIFOs covers the stand-in's whole life.
    Watch watch;
    if (!watch_fifos(o, watch)) {
        perror("lanceur_demo: surveillance des FIFO");
        drop(watch);
        return 1;
    }
    lanceur::RequestFifo fifo{o.request_fifo};
    fifo.fd = open_request_fifo(o.request_fifo);
    if (fifo.fd < 0) {
        drop(watch);
        return 1;
    }
    // Said once the watch and the reading side are there: a caller from now
    // on is seen whole.
    printf("lanceur_demo: attente sur %s, réponses dans %s\n", o.request_fifo, o.reply_fifo);
    std::optional<std::uint64_t> abandoned;
    int status = 0;
    while (!stop_requested(allowed)) {
        Request r = read_next(fifo, watch, o, allowed, abandoned.has_value());
        if (!r.text && r.error == EINTR)
            continue;
        if (!r.text && r.error == ETIMEDOUT && !r.began) {
            abandoned.reset(); // no late close came in time: nothing more to wait for
            continue;
        }
        if (!r.text && r.error != ETIMEDOUT) {
            errno = r.error;
            perror(o.request_fifo);
            status = 1;
            break;
        }
        if (!r.text) // given up: the closes so far are its own
            close_request(watch, r);
        const auto was_abandoned = abandoned;
        abandoned = serve_request(r, watch, o, allowed, was_abandoned);
    }
    drop(watch);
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
