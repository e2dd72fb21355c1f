#include "lanceur.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    return Identity{fifo_id(st)};
}

} // namespace

bool signal_pending(const sigset_t *allowed)
{
    sigset_t pending;
    if (allowed == nullptr || sigpending(&pending) != 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&pending, sig) == 1 && sigismember(allowed, sig) == 0)
            return true;
    return false;
}

std::optional<Identity> identity_at(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) != 0)
        return std::nullopt;
    return identity_of(st);
}

namespace {

enum class Took { more_to_come, end, failure };

// Counts the bytes waiting in the pipe, again while after_count asks;
// -1 on failure.
int count_waiting(int fd, const Wait &wait)
{
    for (;;) {
        if (wait.before_read)
            wait.before_read();
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0)
            return -1;
        if (!wait.after_count || wait.after_count(pending))
            return pending;
    }
}

void tell_read(const Wait &wait, ssize_t n)
{
    const int err = errno;
    if (wait.after_read)
        wait.after_read(n);
    errno = err;
}

// Whether the request has ended, with no byte counted: tee copies from the
// pipe without taking, so it tells the end (0), bytes come since the count
// (more than 0) or writers still there (EAGAIN), and leaves every byte to
// a count. `scratch` is a pipe of our own that takes the copy.
int tee_for_end(int fd, const int scratch[2])
{
    const ssize_t n = tee(fd, scratch[1], 1, SPLICE_F_NONBLOCK);
    char copy = 0;
    if (n > 0 && read(scratch[0], &copy, 1) != 1)
        return -1;
    return n > 0 ? 1 : static_cast<int>(n);
}

// Reads up to the end, or until the writers have no more for now. Only
// the bytes counted in the pipe are read, so that after_count knows which
// bytes a count was of.
Took take_what_is_there(int fd, std::string &request, const Wait &wait, const int scratch[2])
{
    for (;;) {
        const int pending = count_waiting(fd, wait);
        if (pending < 0)
            return Took::failure;
        if (pending == 0) {
            const int told = tee_for_end(fd, scratch);
            if (told == 0) {
                tell_read(wait, 0);
                return Took::end;
            }
            if (told > 0)
                continue;
            return errno == EAGAIN || errno == EINTR ? Took::more_to_come : Took::failure;
        }
        char buf[512];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, static_cast<std::size_t>(pending)));
        tell_read(wait, n);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? Took::more_to_come : Took::failure;
        request.append(buf, static_cast<std::size_t>(n));
        // A writer that never stops must not keep a stop out.
        if (signal_pending(wait.allowed)) {
            errno = EINTR;
            return Took::failure;
        }
    }
}

// Reads one request through `fd`, which stays open.
std::optional<std::string> read_through(int fd, const Wait &wait, bool &began, const int scratch[2])
{
    auto deadline = clock::now() + std::chrono::milliseconds(wait.start_ms);
    bool bounded = wait.start_ms >= 0;
    began = false;
    std::string request;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        timespec ts{};
        if (bounded) {
            const int left = remaining_ms(deadline);
            ts = {left / 1000, (left % 1000) * 1000000L};
        }
        const int ready = ppoll(&p, 1, bounded ? &ts : nullptr, wait.allowed);
        if (ready <= 0 || signal_pending(wait.allowed)) {
            errno = ready == 0 ? ETIMEDOUT : ready > 0 ? EINTR : errno;
            return std::nullopt;
        }
        if (!began) {
            began = true;
            if (wait.rest_ms >= 0) {
                deadline = clock::now() + std::chrono::milliseconds(wait.rest_ms);
                bounded = true;
            }
        }
        const Took took = take_what_is_there(fd, request, wait, scratch);
        if (took == Took::end)
            return request;
        if (took == Took::failure)
            return std::nullopt;
    }
}

std::optional<std::string> read_one(int fd, const Wait &wait, bool &began)
{
    began = false;
    int scratch[2];
    if (pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    auto request = read_through(fd, wait, began, scratch);
    const int err = errno;
    // Our own pipe, with nothing in it.
    (void)close(scratch[0]);
    (void)close(scratch[1]);
    errno = err;
    return request;
}

} // namespace

std::optional<std::string> read_request(RequestFifo &fifo, const Wait &wait, bool &began)
{
    // A non-blocking open lets the wait carry the time limit; a reader that
    // has seen no writer yet gets neither data nor hang-up from poll.
    began = false;
    if (fifo.fd < 0 && (fifo.fd = open(fifo.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        return std::nullopt;
    auto request = read_one(fifo.fd, wait, began);
    if (began) {
        const int err = errno;
        const int next = open(fifo.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        (void)close(fifo.fd); // the next side is open: nothing is lost with this one
        fifo.fd = next;       // or -1, and the next call opens one
        errno = err;
    }
    return request;
}

std::optional<std::string> read_request(const char *path, const Wait &wait)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    bool began = false;
    auto request = read_one(fd, wait, began);
    const int err = errno;
    (void)close(fd); // a reading side, read as far as it goes
    errno = err;
    return request;
}

std::optional<std::string> read_request(const char *path, int timeout_ms, const sigset_t *allowed)
{
    Wait wait;
    wait.start_ms = timeout_ms;
    wait.allowed = allowed;
    return read_request(path, wait);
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
    // The sign that this launcher has the caller's command, held until the
    // answer has gone (the close drops it): a caller that sees it go with no
    // answer knows its launcher is gone. Without it, the caller waits as
    // for any launcher.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    (void)fcntl(fd, F_OFD_SETLK, &lock);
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
