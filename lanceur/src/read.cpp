// Reading one request: its bytes until its writers have all closed, and
// the reading sides it comes through. Nothing here decides whose it is.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace lanceur_impl {

int open_reading_side(const lanceur_link &l, const char *path, bool sign)
{
    // Not blocking: the waits carry the time limits. A reader that has seen
    // no writer yet gets neither data nor hang-up from poll.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISFIFO(st.st_mode))
        err = EINVAL; // a file put in its place since: not read as requests
    else if (sign)
        err = give_the_sign(l, fd, path);
    if (err == 0)
        return fd;
    (void)close(fd); // nothing read through it
    errno = err;
    return -1;
}

int give_the_sign(const lanceur_link &l, int fd, const char *path)
{
    struct flock lock {};
    lock.l_type = F_RDLCK; // "a library launcher serves this FIFO", for its whole life
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    // A writer that holds a lock of its own on the FIFO (any writer may)
    // keeps the sign off, not the launcher: callers then take no turns.
    if (errno != EAGAIN && errno != EACCES)
        return errno;
    l.log.say("%s: verrou d'un écrivain: servie sans tours", path);
    return 0;
}

int read_request(lanceur_link &l)
{
    Request &r = l.r;
    for (;;) {
        char buf[512];
        const ssize_t n = read(l.reading, buf, sizeof buf);
        if (n == 0)
            return 1; // every writer has closed
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        const std::size_t room = request_max - (r.size < request_max ? r.size : request_max);
        const std::size_t kept = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
        memcpy(r.text + (r.size < request_max ? r.size : request_max), buf, kept);
        r.size += static_cast<std::size_t>(n); // all counted, the first request_max kept
        r.text[r.size < request_max ? r.size : request_max] = '\0';
    }
}

void next_reading_side(lanceur_link &l)
{
    const int next = open_reading_side(l, l.request_fifo, true);
    (void)close(l.reading); // the next one is open: nothing is lost with this one
    l.reading = next;       // or -1, and the next wait opens one
}

} // namespace lanceur_impl
