// The launcher's side of the FIFO link, shared by the stand-in launcher and
// the tests. Every wait is bounded or can be cut short by a signal.
#ifndef IHM_LANCEUR_H
#define IHM_LANCEUR_H

#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "link.h"

namespace lanceur {

// Which file a path names.
struct Identity {
    FifoId fifo;
    // The same file, where we held `held` open all along (see FifoId).
    bool is(const Identity &held) const { return same_fifo(fifo, held.fifo); }
};

// What stands at the path now, if anything.
std::optional<Identity> identity_at(const char *path);

// How long read_request waits, and what it lets through.
struct Wait {
    int start_ms = -1;                  // for a client to begin (negative: no limit)
    int rest_ms = -1;                   // then for it to finish (negative: no limit)
    const sigset_t *allowed = nullptr;  // signals let through while waiting, ending the wait
    // Around each read: before_read, then the bytes waiting in the pipe
    // are counted and given to after_count, which may have them counted
    // again (false); then at most that many are read, and after_read is
    // given what the read gave: bytes, or 0 at the end, which is told
    // without taking a byte nobody counted.
    std::function<void()> before_read;
    std::function<bool(int)> after_count;
    std::function<void(ssize_t)> after_read;
};

// One of the signals `allowed` lets in is pending: a ppoll that finds a
// descriptor ready returns without delivering it.
bool signal_pending(const sigset_t *allowed);

// The request FIFO of a launcher that serves one request after another.
// A reading side is open at every moment: once a request has ended, the
// next one's is opened before this one's is closed, so that nothing a
// caller writes in between is lost and no writer meets EPIPE.
struct RequestFifo {
    const char *path = nullptr;
    int fd = -1; // the reading side the next request comes through, or -1
};

// Reads one whole request: takes the bytes clients write and stops when
// the last of them has closed its side. Gives nothing back on time-out,
// interruption or failure (errno tells); `began` says whether a request
// had begun.
std::optional<std::string> read_request(RequestFifo &fifo, const Wait &wait, bool &began);
// The same through a reading side of its own, opened for this request and
// closed after it.
std::optional<std::string> read_request(const char *path, const Wait &wait);
// The same, waiting at most timeout_ms in all.
std::optional<std::string> read_request(const char *path, int timeout_ms, const sigset_t *allowed = nullptr);

// A caller's reply FIFO, open for writing.
struct Caller {
    int fd = -1;
    Identity fifo;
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

} // namespace lanceur

#endif
