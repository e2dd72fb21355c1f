// launcher_kind: a launcher of one of the kinds that the link's contract
// allows, as a real launcher may be written, for the tests to hold ihm to.
//
//   launcher_kind per-request|held-open blocking|retrying WORK_MS REQUEST_FIFO REPLY_FIFO
//
// per-request opens the request FIFO for each request and closes it while
// it works; held-open keeps it open for reading all the time. blocking opens
// the reply FIFO with a blocking open; retrying opens it non-blocking and
// tries again for 3 s. Each command takes WORK_MS and is answered with its
// value as a number. Logs "prêt", then "requête: TEXT" and "réponse: N" or
// "perdue: N: ERROR" for each request. Runs until killed.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lanceur.h"

namespace {

[[noreturn]] void usage()
{
    fputs("usage: launcher_kind per-request|held-open blocking|retrying WORK_MS REQUEST_FIFO REPLY_FIFO\n", stderr);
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
    const bool held_open = request_mode == "held-open";
    const bool blocking = reply_mode == "blocking";
    if ((!held_open && request_mode != "per-request") || (!blocking && reply_mode != "retrying"))
        usage();
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    (void)signal(SIGPIPE, SIG_IGN);

    int held = -1;
    if (held_open && (held = open(request_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        die(request_fifo);
    printf("prêt\n");
    for (;;) {
        std::string request;
        if (held_open) {
            request = read_held_open(held, request_fifo);
        } else {
            const auto got = lanceur::read_request(request_fifo, -1);
            if (!got)
                die(request_fifo);
            request = *got;
        }
        printf("requête: %s\n", request.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(work_ms));
        const long value = strtol(request.c_str(), nullptr, 10);
        const std::string reply = std::to_string(value) + "\n";
        const int err = blocking ? answer_blocking(reply_fifo, reply) : lanceur::send_reply(reply_fifo, reply, 3000);
        if (err == 0)
            printf("réponse: %ld\n", value);
        else
            printf("perdue: %ld: %s\n", value, strerror(err));
    }
}
