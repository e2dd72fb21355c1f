#include "lanceur.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lanceur {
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
    // A non-blocking open lets the wait below carry the time limit; a reader
    // that has seen no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string request;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        timespec ts{};
        if (timeout_ms >= 0) {
            const int left = remaining_ms(deadline);
            ts = {left / 1000, (left % 1000) * 1000000L};
        }
        const int ready = ppoll(&p, 1, timeout_ms >= 0 ? &ts : nullptr, allowed);
        if (ready <= 0) {
            const int err = ready == 0 ? ETIMEDOUT : errno;
            (void)close(fd); // giving up: the error to report is the wait's
            errno = err;
            return std::nullopt;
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

int send_reply(const char *path, std::string_view reply, int timeout_ms)
{
    // The client opens its reply FIFO right after closing the request; until
    // then a non-blocking writer gets ENXIO, so try again until the deadline,
    // soon at first, then less often.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::microseconds(20);
    int fd = -1;
    while ((fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || clock::now() >= deadline)
            return errno;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    int err = 0;
    while (!reply.empty()) {
        const ssize_t n = write(fd, reply.data(), reply.size());
        if (n < 0 && errno == EAGAIN) {
            // A reply longer than the pipe: wait for the client to read.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
                err = ETIMEDOUT;
                break;
            }
        } else if (n < 0 && errno != EINTR) {
            err = errno;
            break;
        } else if (n > 0) {
            reply.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

} // namespace lanceur
