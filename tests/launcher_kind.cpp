// launcher_kind: a launcher of one of the kinds that the link's contract
// allows, as a real launcher may be written, for the tests to hold ihm to.
//
//   launcher_kind per-request|remade|restarted|held-open|swapped blocking|retrying|chatty WORK_MS REQUEST_FIFO
//   REPLY_FIFO
//   launcher_kind library library|ticking|nonblocking|forked WORK_MS REQUEST_FIFO REPLY_FIFO
//
// per-request opens the request FIFO for each request and closes it while
// it works; remade too, and it removes the FIFO while it works and makes it
// again once it has answered; restarted serves one request a start, as a
// supervisor runs it: once it has answered, the FIFO is removed, and made
// anew 30 ms later, for the next start; held-open keeps it open for reading all the time; swapped too,
// and while it waits it swaps the FIFO's name with that of a regular file,
// REQUEST_FIFO.fichier, as fast as it can. blocking opens the reply FIFO
// with a blocking open; retrying opens it non-blocking and tries again for
// 3 s; chatty does too, and after the answer line writes on, a byte at a
// time, until the caller is gone (3 s at most). library is liblanceur's
// link, which keeps the launcher's rules; ticking too, with a 1 ms timer
// whose signal is among the link's stops, as a program that wakes for its
// own work: each tick ends the link's wait, and it takes the tick and waits
// on, while any other stop ends it; nonblocking too, its link made not to
// block and waited on in a poll loop; forked too, with a child that holds
// its descriptors, logging "réveils: N", the loop's wakes so far. Each command takes WORK_MS and is
// answered with its value as a number. Logs "prêt", then "requête:
// TEXT" and "réponse: N" or "perdue: N: ERROR" for each request. Runs until
// killed.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "by_hand.h"
#include "lanceur.hpp"

namespace {

[[noreturn]] void usage()
{
    fputs("usage: launcher_kind per-request|remade|restarted|held-open|swapped blocking|retrying|chatty WORK_MS "
          "REQUEST_FIFO REPLY_FIFO\n"
          "       launcher_kind library library|ticking|nonblocking|forked WORK_MS REQUEST_FIFO REPLY_FIFO\n",
          stderr);
    exit(2);
}

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

// Reads up to the end of one writer's request on a descriptor held open.
// A new descriptor is opened before the old one is closed, so that the
// FIFO always has a reader, and it reports no hang-up from earlier writers.
std::string read_held_open(int &fd, const char *path)
{
    std::string request;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            die("poll");
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            request.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            const int next = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (next < 0)
                die(path);
            close(fd);
            fd = next;
            return request;
        } else if (errno != EAGAIN && errno != EINTR) {
            die("read");
        }
    }
}

// Swaps the names of the request FIFO and of the regular file beside it,
// as fast as it can, until a client writes into the FIFO, which it holds.
// Gives back where the FIFO is now.
const char *swap_until_written(int fd, const char *path, const char *file, const char *at)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 0)
            return at;
        if (renameat2(AT_FDCWD, path, AT_FDCWD, file, RENAME_EXCHANGE) != 0)
            die("renameat2");
        at = at == path ? file : path;
    }
}

// Writes on after the answer line until the caller closes its side.
int answer_chatty(const char *path, const std::string &reply)
{
    const auto caller = by_hand::open_reply(path, 3000);
    if (!caller)
        return errno;
    const ssize_t n = write(caller->fd, reply.data(), reply.size());
    int err = n == static_cast<ssize_t>(reply.size()) ? 0 : n < 0 ? errno : EIO;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (err == 0 && std::chrono::steady_clock::now() < until)
        if (write(caller->fd, "x", 1) < 0 && errno != EAGAIN)
            break; // EPIPE: the caller is gone, as it should be
    close(caller->fd);
    return err;
}

int answer_blocking(const char *path, const std::string &reply)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const ssize_t n = write(fd, reply.data(), reply.size());
    const int err = n == static_cast<ssize_t>(reply.size()) ? 0 : n < 0 ? errno : EIO;
    close(fd);
    return err;
}

void log_line(void * /*context*/, const char *line) { printf("lanceur: %s\n", line); }

// The stop that ended the link's wait is a tick alone, and is taken: the
// link may be waited on again.
bool took_a_tick(const sigset_t &stops)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGALRM && sigismember(&stops, sig) == 1 && sigismember(&pending, sig) == 1)
            return false;
    sigset_t tick;
    (void)sigemptyset(&tick); // (cannot fail with a valid signal number)
    (void)sigaddset(&tick, SIGALRM);
    const timespec no_wait{0, 0};
    return sigtimedwait(&tick, nullptr, &no_wait) == SIGALRM;
}

// The next command of a link that does not block, waited for in poll on
// its descriptor; nothing on a stop or a failure.
int G_wakes = 0; // of the poll loop, for `forked`

std::optional<std::string_view> next_in_a_loop(lanceur::Link &link)
{
    for (;;) {
        if (const auto command = link.next())
            return command;
        ++G_wakes;
        pollfd ready{link.fd(), POLLIN, 0};
        if (errno != EAGAIN || (poll(&ready, 1, -1) < 0 && errno != EINTR))
            return std::nullopt;
    }
}

// A child that holds every descriptor of ours until we die, as a worker
// forked without exec does.
void fork_a_holder()
{
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid > 0)
        return;
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL); // cannot fail with a valid signal
    if (getppid() == 1)
        _exit(0); // the parent is gone already
    for (;;)
        pause();
}

// liblanceur's launcher, until killed; with a tick every millisecond among
// its stops where `ticking`; in a poll loop where `nonblocking`, and with a
// child holding its descriptors where `forked`, logging the loop's wakes.
[[noreturn]] void serve_with_the_library(int work_ms, const char *request_fifo, const char *reply_fifo, bool ticking,
                                         bool nonblocking, bool forked = false)
{
    lanceur::Options options;
    options.mode = 0600;
    options.log = log_line;
    if (ticking)
        (void)sigaddset(&options.stops, SIGALRM);
    lanceur::Link link(request_fifo, reply_fifo, options);
    if (!link || (nonblocking && !link.nonblocking(true)))
        exit(1);
    if (forked)
        fork_a_holder();
    // Armed once the link blocks its stops: a tick never kills.
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    if (ticking && setitimer(ITIMER_REAL, &every_ms, nullptr) != 0)
        die("setitimer");
    printf("prêt\n");
    for (;;) {
        const auto command = nonblocking ? next_in_a_loop(link) : link.next();
        if (!command && ticking && errno == EINTR && took_a_tick(options.stops))
            continue;
        if (!command)
            break;
        const std::string request(*command);
        printf("requête: %s\n", request.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(work_ms));
        const long value = strtol(request.c_str(), nullptr, 10);
        if (forked)
            printf("réveils: %d\n", G_wakes);
        if (link.answer(static_cast<int>(value)))
            printf("réponse: %ld\n", value);
        else
            printf("perdue: %ld: %s\n", value, strerror(errno));
    }
    die(request_fifo);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6)
        usage();
    const std::string request_mode = argv[1];
    const std::string reply_mode = argv[2];
    const int work_ms = atoi(argv[3]);
    const char *request_fifo = argv[4];
    const char *reply_fifo = argv[5];
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (request_mode == "library" && (reply_mode == "library" || reply_mode == "ticking" ||
                                      reply_mode == "nonblocking" || reply_mode == "forked"))
        serve_with_the_library(atoi(argv[3]), request_fifo, reply_fifo, reply_mode == "ticking",
                               reply_mode == "nonblocking" || reply_mode == "forked", reply_mode == "forked");
    const bool swapped = request_mode == "swapped";
    const bool held_open = swapped || request_mode == "held-open";
    const bool remade = request_mode == "remade";
    const bool restarted = request_mode == "restarted";
    const bool blocking = reply_mode == "blocking";
    const bool chatty = reply_mode == "chatty";
    if ((!held_open && !remade && !restarted && request_mode != "per-request") || (!blocking && !chatty && reply_mode != "retrying"))
        usage();
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    (void)signal(SIGPIPE, SIG_IGN);

    int held = -1;
    if (held_open && (held = open(request_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        die(request_fifo);
    const std::string file = std::string(request_fifo) + ".fichier";
    if (swapped) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            die(file.c_str());
        close(fd);
    }
    const char *fifo_at = request_fifo;
    printf("prêt\n");
    for (;;) {
        std::string request;
        if (swapped) {
            fifo_at = swap_until_written(held, request_fifo, file.c_str(), fifo_at);
            request = read_held_open(held, fifo_at);
        } else if (held_open) {
            request = read_held_open(held, request_fifo);
        } else {
            const auto got = by_hand::read_request(request_fifo, -1);
            if (!got)
                die(request_fifo);
            request = *got;
        }
        printf("requête: %s\n", request.c_str());
        if (remade && unlink(request_fifo) != 0)
            die(request_fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(work_ms));
        const long value = strtol(request.c_str(), nullptr, 10);
        const std::string reply = std::to_string(value) + "\n";
        const int err = blocking ? answer_blocking(reply_fifo, reply)
                        : chatty ? answer_chatty(reply_fifo, reply)
                                 : by_hand::send_reply(reply_fifo, reply, 3000);
        if (err == 0)
            printf("réponse: %ld\n", value);
        else
            printf("perdue: %ld: %s\n", value, strerror(err));
        if (remade && mkfifo(request_fifo, 0600) != 0)
            die(request_fifo);
        if (restarted) {
            if (unlink(request_fifo) != 0)
                die(request_fifo);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (mkfifo(request_fifo, 0600) != 0)
                die(request_fifo);
        }
    }
}
