// The launcher's side of the FIFO link, shared by the stand-in launcher and
// the tests. Every wait is bounded or can be cut short by a signal.
#ifndef IHM_LANCEUR_H
#define IHM_LANCEUR_H

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

namespace lanceur {

// Reads one whole request: opens the request FIFO for reading, takes the
// bytes a client writes and stops when that client has closed its side.
// Waits at most timeout_ms (negative: no limit). When `allowed` is given,
// those signals are let through only while waiting, and end the wait.
// Gives nothing back on time-out, interruption or failure (errno tells).
std::optional<std::string> read_request(const char *path, int timeout_ms,
                                        const sigset_t *allowed = nullptr);

// Writes one reply to the reply FIFO, waiting at most timeout_ms for the
// client to open it. Returns 0 or the errno of the failure: ENXIO when no
// client came in time, ENOENT when the FIFO was not there at all.
int send_reply(const char *path, std::string_view reply, int timeout_ms);

} // namespace lanceur

#endif
