#include "by_hand.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace by_hand {
namespace {

using clock = std::chrono::steady_clock;

int remaining_ms(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

std::optional<std::string> read_request(const char *path, int timeout_ms, const sigset_t *allowed)
{
    // A non-blocking open lets the wait carry the time limit; a reader that
    // has seen no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string request;
    std::optional<std::string> got;
    int err = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        timespec ts{};
        if (timeout_ms >= 0) {
            const int left = remaining_ms(deadline);
            ts = {left / 1000, (left % 1000) * 1000000L};
        }
        const int ready = ppoll(&p, 1, timeout_ms >= 0 ? &ts : nullptr, allowed);
        if (ready <= 0) {
            err = ready == 0 ? ETIMEDOUT : errno;
            break;
        }
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            got = request;
            break;
        }
        if (n > 0)
            request.append(buf, static_cast<std::size_t>(n));
        else if (errno != EAGAIN && errno != EINTR) {
            err = errno;
            break;
        }
    }
    (void)close(fd); // a reading side, read as far as it goes
    errno = err;
    return got;
}

std::optional<Caller> open_reply(const char *path, int timeout_ms, const sigset_t *allowed)
{
    // Until the client has its reply FIFO open, a non-blocking writer gets
    // ENXIO, so try again until the deadline, soon at first, then less
    // often. A blocking open would wait for ever on a caller that is gone.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    long pause_ns = 20000;
    int fd = -1;
    while ((fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || clock::now() >= deadline)
            return std::nullopt;
        const timespec ts{0, pause_ns};
        // A pause that a stop cuts short; any other end is the pause's.
        if (ppoll(nullptr, 0, &ts, allowed) < 0 && errno == EINTR)
            return std::nullopt;
        pause_ns = std::min(pause_ns * 2, 1000000L);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        (void)close(fd); // nothing went through it: fstat's failure is the one to tell
        errno = err;
        return std::nullopt;
    }
    return Caller{fd, st.st_dev, st.st_ino};
}

int answer(const Caller &caller, const char *path, std::string_view reply, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // While we hold the FIFO its inode cannot be reused: another one at the
    // path means the caller has gone and someone else waits there now.
    struct stat there {};
    int err = 0;
    if (lstat(path, &there) != 0 || there.st_dev != caller.dev || there.st_ino != caller.ino)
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

} // namespace by_hand
