// lanceur_demo: a stand-in launcher for trying ihm on a PC.
//
// Serves requests one after another until INT or TERM. Each request is
// logged on standard output and answered with one line: the number given
// with -n, or else the command itself when it is a decimal integer, or else
// the command's length in bytes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "lanceur.h"

namespace {

volatile std::sig_atomic_t G_stop = 0;

void on_stop(int /*sig*/) { G_stop = 1; }

[[noreturn]] void usage()
{
    fputs("usage: lanceur_demo [-n NOMBRE] [-t MS] [FIFO_IHM_LANCEUR FIFO_LANCEUR_IHM]\n"
          "  -n NOMBRE  answer every request with NOMBRE\n"
          "  -t MS      wait at most MS ms for the client to open its reply FIFO (3000)\n",
          stderr);
    exit(2);
}

bool parse_int(const char *text, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0;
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

} // namespace

int main(int argc, char *argv[])
{
    bool fixed = false;
    long number = 0;
    long wait_ms = 3000;
    int opt = 0;
    while ((opt = getopt(argc, argv, "n:t:")) != -1) {
        if (opt == 'n' && parse_int(optarg, number))
            fixed = true;
        else if (!(opt == 't' && parse_int(optarg, wait_ms) && wait_ms >= 0))
            usage();
    }
    if (argc - optind != 0 && argc - optind != 2)
        usage();
    const char *request_fifo = optind < argc ? argv[optind] : IHM_LANCEUR_FIFO;
    const char *reply_fifo = optind < argc ? argv[optind + 1] : LANCEUR_IHM_FIFO;
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); // a log line per request, at once

    // INT and TERM stay blocked but while we wait for a client, so a stop
    // request is never lost between two waits.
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
    (void)signal(SIGPIPE, SIG_IGN); // a client gone before its reply is only logged

    bool created = false;
    if (mkfifo(request_fifo, 0600) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        perror(request_fifo);
        return 1;
    }
    printf("lanceur_demo: attente sur %s, réponses dans %s\n", request_fifo, reply_fifo);

    int status = 0;
    while (!G_stop) {
        const auto request = lanceur::read_request(request_fifo, -1, &allowed);
        if (!request) {
            if (errno == EINTR)
                continue;
            perror(request_fifo);
            status = 1;
            break;
        }
        const long value = answer_for(*request, fixed, number);
        printf("requête (%zu octets): %s => réponse: %ld\n", request->size(), request->c_str(), value);
        const std::string reply = std::to_string(value) + "\n";
        const int err = lanceur::send_reply(reply_fifo, reply, static_cast<int>(wait_ms));
        if (err != 0)
            printf("réponse perdue: %s: %s\n", reply_fifo, strerror(err));
    }
    if (created && unlink(request_fifo) != 0)
        perror(request_fifo);
    printf("lanceur_demo: arrêt\n");
    return status;
}
