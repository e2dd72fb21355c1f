#include "lanceur.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanceur {
namespace {

using clock = std::chrono::steady_clock;

int remaining_ms(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Identity identity_of(const struct stat &st)
{
    return Identity{fifo_id(st), st.st_ctim};
}

} // namespace

std::optional<Identity> identity_at(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) != 0)
        return std::nullopt;
    return identity_of(st);
}

std::optional<std::string> read_request(const char *path, const Wait &wait)
{
    // A non-blocking open lets the wait below carry the time limit; a reader
    // that has seen no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto deadline = clock::now() + std::chrono::milliseconds(wait.start_ms);
    bool bounded = wait.start_ms >= 0;
    bool begun = false;
    std::string request;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        timespec ts{};
        if (bounded) {
            const int left = remaining_ms(deadline);
            ts = {left / 1000, (left % 1000) * 1000000L};
        }
        const int ready = ppoll(&p, 1, bounded ? &ts : nullptr, wait.allowed);
        if (ready <= 0) {
            const int err = ready == 0 ? ETIMEDOUT : errno;
            (void)close(fd); // giving up: the error to report is the wait's
            errno = err;
            return std::nullopt;
        }
        // Before the first read: once a byte has been taken from the pipe,
        // whoever wrote it may already be gone and replaced.
        if (!begun) {
            begun = true;
            if (wait.on_first_byte)
                wait.on_first_byte();
            if (wait.rest_ms >= 0) {
                deadline = clock::now() + std::chrono::milliseconds(wait.rest_ms);
                bounded = true;
            }
        }
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            request.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            (void)close(fd); // read side, fully read
            return request;
        } else if (errno != EAGAIN && errno != EINTR) {
            const int err = errno;
            (void)close(fd);
            errno = err;
            return std::nullopt;
        }
    }
}

std::optional<std::string> read_request(const char *path, int timeout_ms, const sigset_t *allowed)
{
    Wait wait;
    wait.start_ms = timeout_ms;
    wait.allowed = allowed;
    return read_request(path, wait);
}

std::optional<Caller> open_reply(const char *path, int timeout_ms)
{
    // Until the client has its reply FIFO open, a non-blocking writer gets
    // ENXIO, so try again until the deadline, soon at first, then less
    // often. A blocking open would wait for ever on a caller that is gone.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::microseconds(20);
    int fd = -1;
    while ((fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        (void)close(fd);
        errno = err;
        return std::nullopt;
    }
    return Caller{fd, identity_of(st)};
}

int answer(const Caller &caller, const char *path, std::string_view reply, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // While we hold the FIFO its inode cannot be reused: another one at the
    // path means the caller has gone and someone else waits there now.
    struct stat held {};
    const auto there = identity_at(path);
    int err = 0;
    if (fstat(caller.fd, &held) != 0)
        err = errno;
    else if (!there || !there->is(identity_of(held)))
        err = ESTALE;
    while (err == 0 && !reply.empty()) {
        const ssize_t n = write(caller.fd, reply.data(), reply.size());
        if (n < 0 && errno == EAGAIN) {
            // A reply longer than the pipe: wait for the client to read.
            pollfd p{caller.fd, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0)
                err = ETIMEDOUT;
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            reply.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (close(caller.fd) != 0 && err == 0)
        err = errno;
    return err;
}

int send_reply(const char *path, std::string_view reply, int timeout_ms)
{
    const auto caller = open_reply(path, timeout_ms);
    return caller ? answer(*caller, path, reply, timeout_ms) : errno;
}

} // namespace lanceur
