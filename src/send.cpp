// The command sent, whole, once the request FIFO is open and the turn, if
// any, is ours.
#include "send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "fail.h"
#include "messages.h"
#include "request.h"
#include "signals.h"
#include "state.h"
#include "turn.h"

namespace {

// Writes with the ending signals let in only while the pipe is full. The
// command is shorter than PIPE_BUF, so it goes whole or not at all: a
// signal finds it either not sent, or sent.
bool write_request(int fd, const char *cmd, std::size_t len)
{
    // The descriptor is non-blocking, as opened: a write never waits with
    // the signals held.
    while (len > 0) {
        const ssize_t n = write(fd, cmd, len);
        if (n > 0) {
            cmd += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll_letting_signals_in(&p, 1, nullptr) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

Sent send_request(const char *cmd, const struct stat &reply, int leftover_fd, const RequestPlace &place,
                  bool verbose)
{
    Sent sent{-1, {}, false};
    int fd_fifo = open_request_fifo(sent, reply, leftover_fd, place);
    while (sent.turns && !wait_for_the_turn(fd_fifo, sent, reply, place)) {
        // The launcher went before our turn: nothing written; a reader of
        // the FIFO the path names now is waited for again.
        (void)close(fd_fifo);
        if (sent.request_held >= 0)
            (void)close(sent.request_held); // a path descriptor: nothing to flush
        sent = {-1, {}, false};
        fd_fifo = open_request_fifo(sent, reply, -1, place);
    }
    trace(verbose, trace_request_open);
    if (verbose)
        printf(trace_arguments, cmd);

    if (!write_request(fd_fifo, cmd, strlen(cmd)))
        fail(msg_write_request, status_failure, Leaves::ours);
    // The whole command is in the pipe: it has gone out, and the launcher
    // owes an answer, once this side is closed or our end has closed it.
    G_signal_state.stage = answer_owed;
    if (close(fd_fifo) != 0)
        fail(msg_write_request, status_failure, Leaves::to_a_keeper);
    trace(verbose, trace_request_closed);
    return sent;
}
