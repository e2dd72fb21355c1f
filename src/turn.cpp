// The wait for our turn: our FIFO marked to ask for it, the launcher's go
// byte awaited in it, and the launcher's going watched meanwhile.
#include "turn.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fail.h"
#include "messages.h"
#include "our_fifo.h"
#include "signals.h"
#include "state.h"

namespace {

// Our FIFO's mode while it asks for a turn: set-group-ID, a turn asked;
// set-user-ID, which stays: a caller never served outside one.
mode_t asking_for_a_turn(const struct stat &reply)
{
    return (reply.st_mode & 07777) | S_ISGID | S_ISUID;
}

// No library launcher reads the FIFO `request_fd` writes into: its lifelong
// lock is gone, whatever marks the FIFO still bears (a launcher killed,
// another one that grants no turns reading it since).
bool no_library_reads(int request_fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK; // met by its read lock
    lock.l_whence = SEEK_SET;
    return fcntl(request_fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
}

// A launcher that died granting our turn, once it had cleared our mark and
// before its go byte, leaves our FIFO unmarked and unlocked: we ask again.
void ask_again_if_dropped(const struct stat &reply)
{
    struct stat st {};
    const int fd = G_signal_state.reply_fd;
    if (fstat(fd, &st) == 0 && (st.st_mode & S_ISGID) == 0 && launcher_holds_our_fifo() == 0 &&
        fchmod(fd, asking_for_a_turn(reply)) != 0)
        fail(msg_open_reply, status_failure, Leaves::ours);
}

} // namespace

bool wait_for_the_turn(int request_fd, Sent &sent, const struct stat &reply, const RequestPlace &place)
{
    constexpr timespec look_again{0, 100000000};
    constexpr int looks_before_the_path = 5;
    if (fchmod(G_signal_state.reply_fd, asking_for_a_turn(reply)) != 0)
        fail(msg_open_reply, status_failure, Leaves::ours);
    for (int looks = 0;;) {
        pollfd p[2] = {{G_signal_state.reply_fd, POLLIN, 0}, {request_fd, 0, 0}};
        const int ready = poll_letting_signals_in(p, 2, &look_again);
        if (ready < 0 && errno != EINTR)
            fail(msg_open_request, status_failure, Leaves::ours);
        char got[answer_max + 1];
        const ssize_t n = (p[0].revents & POLLIN) != 0 ? read(G_signal_state.reply_fd, got, sizeof got) : 0;
        if (n > 0 && got[n - 1] == go_byte) {
            G_signal_state.bound = true;
            return true;
        }
        if ((p[1].revents & (POLLERR | POLLHUP)) != 0 || (ready == 0 && the_launcher_is_gone(sent, place)))
            return false;
        if (ready != 0)
            continue;
        if ((G_signal_state.way.by_path_only || ++looks >= looks_before_the_path) && !reply_path_is_ours()) {
            errno = EPERM; // it names another file now: nobody could answer the command
            fail(msg_open_reply, status_failure, Leaves::ours);
        }
        if (no_library_reads(request_fd)) {
            // Unmarked again, as any launcher's caller.
            if (fchmod(G_signal_state.reply_fd, reply.st_mode & 07777) != 0)
                fail(msg_open_reply, status_failure, Leaves::ours);
            sent.turns = false;
            return true;
        }
        ask_again_if_dropped(reply);
    }
}
