// The launcher's steps done by hand, as a test's launcher thread or a
// naive launcher kind does them: a request read by path, a reply FIFO
// opened by path. None of liblanceur's care for whose request it is.
#ifndef IHM_TESTS_BY_HAND_H
#define IHM_TESTS_BY_HAND_H

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace by_hand {

// Reads one whole request through a reading side of its own, opened for
// it and closed after it: takes the bytes writers write and stops when the
// last of them has closed its side, waiting at most timeout_ms (negative:
// no limit) in all. Nothing back on time-out, interruption by a signal
// `allowed` lets in, or failure (errno tells).
std::optional<std::string> read_request(const char *path, int timeout_ms, const sigset_t *allowed = nullptr);

// A caller's reply FIFO, open for writing.
struct Caller {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Opens the reply FIFO for writing, waiting at most timeout_ms for the
// client to open it. Nothing back on failure (errno tells): ENXIO when no
// client came in time, ENOENT when the FIFO was not there at all, EINTR
// when a signal `allowed` lets in came.
std::optional<Caller> open_reply(const char *path, int timeout_ms, const sigset_t *allowed = nullptr);

// Writes one reply to the caller and closes its FIFO. The caller must still
// be there: ESTALE when another FIFO stands at the path now, EPIPE when
// nobody reads it. Returns 0 or the errno of the failure.
int answer(const Caller &caller, const char *path, std::string_view reply, int timeout_ms);

// open_reply, then answer.
int send_reply(const char *path, std::string_view reply, int timeout_ms);

} // namespace by_hand

#endif
