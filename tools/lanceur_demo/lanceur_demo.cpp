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

#include <poll.h>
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

} // namespace

int main(int argc, char *argv[])
{
    bool fixed = false;
    long number = 0;
    long work_ms = 0;
    long wait_ms = 3000;
    int opt = 0;
    while ((opt = getopt(argc, argv, "n:d:t:")) != -1) {
        if (opt == 'n') {
            if (!parse_int(optarg, number) || number < INT32_MIN || number > INT32_MAX)
                bad_value(opt, optarg, "a 32-bit integer");
            fixed = true;
        } else if (opt == 'd') {
            work_ms = parse_ms(opt, optarg);
        } else if (opt == 't') {
            wait_ms = parse_ms(opt, optarg);
        } else {
            usage();
        }
    }
    if (argc - optind != 0 && argc - optind != 2)
        usage();
    const char *request_fifo = optind < argc ? argv[optind] : request_fifo_path;
    const char *reply_fifo = optind < argc ? argv[optind + 1] : reply_fifo_path;
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); // a log line per request, at once

    // INT and TERM stay blocked but while we wait, so a stop request is
    // never lost between two waits.
    // (These calls cannot fail with valid signal numbers.)
    sigset_t stops;
    sigset_t allowed;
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

    bool created = false;
    if (mkfifo(request_fifo, 0600) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        perror(request_fifo);
        return 1;
    }
    printf("lanceur_demo: attente sur %s, réponses dans %s\n", request_fifo, reply_fifo);

    int status = 0;
    // The FIFO of the caller whose request was abandoned, with its -1 in it,
    // held open until that caller's late close has come or the wait bound
    // has passed: while held, no other FIFO can have its device and inode,
    // on any kernel and file system (rule 4).
    int abandoned_fd = -1;
    lanceur::Identity abandoned;
    while (!G_stop) {
        // Which caller's FIFO stood at the reply path when the request began,
        // if it began: none at all, and the first bytes are not from the
        // caller there now (rule 3). The request FIFO is opened for this
        // request alone, and every wait on the caller is bounded (rules 1
        // and 4).
        bool begun = false;
        std::optional<lanceur::Identity> first;
        lanceur::Wait wait;
        wait.start_ms = abandoned_fd >= 0 ? static_cast<int>(wait_ms) : -1;
        wait.rest_ms = static_cast<int>(wait_ms);
        wait.allowed = &allowed;
        wait.on_first_byte = [&begun, &first, reply_fifo] {
            begun = true;
            first = lanceur::identity_at(reply_fifo);
        };
        const auto request = lanceur::read_request(request_fifo, wait);
        if (!request && errno == EINTR)
            continue;
        const bool late = request && first && abandoned_fd >= 0 && first->is(abandoned);
        if (abandoned_fd >= 0 && (begun || errno == ETIMEDOUT)) {
            (void)close(abandoned_fd); // a writing side with nothing more to write
            abandoned_fd = -1;
        }
        if (!request && errno == ETIMEDOUT && !begun)
            continue; // no late close came in time: nothing more to wait for
        if (!request && errno != ETIMEDOUT) {
            perror(request_fifo);
            status = 1;
            break;
        }
        if (late) { // rule 4
            printf("suite de la requête abandonnée (%zu octets): non exécutée\n", request->size());
            continue; // its caller has its answer
        }
        // Bound to the caller before the command runs (rule 2).
        const auto caller = lanceur::open_reply(reply_fifo, static_cast<int>(wait_ms));
        const int open_error = caller ? 0 : errno;
        // Whose request it is: the caller whose FIFO stood at the reply path
        // when it began, if that one stands there still. Nobody held it in
        // between, so its change time counts.
        const bool theirs = caller && first && first->unchanged(caller->fifo);
        long value = -1;
        if (!request) {
            printf("requête incomplète: abandonnée, réponse: -1\n");
        } else if (caller && !theirs) {
            printf("requête de deux appelants (%zu octets): %s => non exécutée, réponse: -1\n", request->size(),
                   request->c_str());
        } else {
            // Half a line while the command runs, so that one can see it run.
            printf("requête (%zu octets): %s", request->size(), request->c_str());
            (void)fflush(stdout); // a log that cannot be written is no reason to stop
            carry_out(work_ms, &allowed);
            value = answer_for(*request, fixed, number);
            printf(" => réponse: %ld\n", value);
        }
        const std::string reply = std::to_string(value) + "\n";
        int err = open_error;
        // An abandoned request's caller keeps its FIFO held by us past the -1.
        const int held = caller && !request && theirs ? dup(caller->fd) : -1;
        if (caller && (request || theirs)) {
            err = lanceur::answer(*caller, reply_fifo, reply, static_cast<int>(wait_ms));
        } else if (caller) {
            (void)close(caller->fd); // not the caller who stalled: nothing is owed to this one
            err = ESTALE;
        }
        if (err != 0)
            printf("réponse perdue: %s: %s\n", reply_fifo, strerror(err));
        if (held >= 0 && err == 0) {
            abandoned_fd = held;
            abandoned = caller->fifo;
        } else if (held >= 0) {
            (void)close(held); // its caller got nothing: no late close to tell
        }
    }
    if (abandoned_fd >= 0)
        (void)close(abandoned_fd); // stopping: nothing more to tell apart
    if (created && unlink(request_fifo) != 0)
        perror(request_fifo);
    printf("lanceur_demo: arrêt\n");
    return status;
}
