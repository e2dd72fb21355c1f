// lanceur_demo: a stand-in launcher on liblanceur, for trying ihm on a PC.
// Serves requests until INT or TERM, logs each on standard output and
// answers it with the number given with -n, or else the command itself when
// it is a decimal integer, or else the command's length in bytes.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "lanceur.hpp"
#include "link.h"

namespace {

// Until the stand-in serves, what the library says is why it cannot start.
FILE *G_log_to = stderr;
void log_line(void * /*context*/, const char *line)
{
    fprintf(G_log_to, "%s%s\n", G_log_to == stderr ? "lanceur_demo: " : "", line);
}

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

// A decimal command is answered with itself, an int: beyond, with its bound.
int answer_for(const char *command, std::size_t size, bool fixed, long number)
{
    char *end = nullptr;
    long value = fixed ? number : strtol(command, &end, 10);
    if (!fixed && (*command == '\0' || *end != '\0'))
        value = static_cast<long>(size);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The command's work: a wait that a stop cuts short, and then ends the stand-in.
bool stopped_during(long work_ms, const sigset_t &stops)
{
    const timespec ts{work_ms / 1000, (work_ms % 1000) * 1000000L};
    return work_ms > 0 && sigtimedwait(&stops, nullptr, &ts) > 0;
}

struct Options {
    bool fixed = false;
    long number = 0, work_ms = 0, wait_ms = 3000;
    const char *request_fifo = nullptr, *reply_fifo = nullptr;
};

Options parse_options(int argc, char *argv[])
{
    Options o;
    int opt = 0;
    while ((opt = getopt(argc, argv, "n:d:t:")) != -1) {
        if (opt == 'n') {
            if (!parse_int(optarg, o.number) || o.number < INT_MIN || o.number > INT_MAX)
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

} // namespace

int main(int argc, char *argv[])
{
    const Options o = parse_options(argc, argv);
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); // a log line per request, at once
    lanceur::Options options;
    options.mode = 0600;
    options.wait_ms = static_cast<int>(o.wait_ms);
    options.log = log_line;
    // INT and TERM stay blocked, so that a stop is never lost between two
    // waits: the library's waits and the work's take them.
    (void)sigemptyset(&options.stops); // (cannot fail with valid signal numbers)
    (void)sigaddset(&options.stops, SIGINT);
    (void)sigaddset(&options.stops, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &options.stops, nullptr);
    int status = 0;
    {
        lanceur::Link link(o.request_fifo, o.reply_fifo, options);
        if (!link)
            return 1;
        G_log_to = stdout;
        printf("lanceur_demo: attente sur %s, réponses dans %s\n", o.request_fifo, o.reply_fifo);
        for (bool stopped = false; !stopped;) {
            const auto command = link.next();
            if (!command) {
                status = errno == EINTR ? 0 : 1;
                if (status != 0)
                    perror(o.request_fifo);
                break;
            }
            // Half a line while the command runs, so that one can see it run.
            printf("requête (%zu octets): %s", command->size(), command->data());
            (void)fflush(stdout); // a log that cannot be written is no reason to stop
            stopped = stopped_during(o.work_ms, options.stops);
            const int value = answer_for(command->data(), command->size(), o.fixed, o.number);
            printf(" => réponse: %d\n", value);
            (void)link.answer(value); // a lost answer, the library has said
        }
    }
    printf("lanceur_demo: arrêt\n");
    return status;
}
