// The answer read: the line, with the signals read while nothing has
// come, and the paths looked at while no answer comes.
#include "answer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "fail.h"
#include "messages.h"
#include "our_fifo.h"
#include "signals.h"
#include "state.h"

namespace {

// The integer at the start of a reply line, by atoi's rules, saturated to
// the int range.
int reply_value(const char *answer)
{
    // strtoll parses as atoi does and saturates beyond 64 bits; the rest
    // saturates here, as a 32-bit long does on the board.
    const long long value = strtoll(answer, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// Ends the run once no answer can come, and none reach another caller: the
// launcher gone, or our FIFO's path, which launchers answer through, naming
// another file. A launcher of our user's that opened our FIFO before it
// was moved has half a second (`looks`); one that reaches it by its path
// alone, none; one that lets go of a moved FIFO says so. A launcher answers
// before it goes: an answer that came since the last poll is read.
void look_at_the_paths(const Sent &sent, const RequestPlace &place, int looks)
{
    constexpr int looks_before_the_path = 5;
    const bool let_go = launcher_let_go();
    const bool moved =
        (G_signal_state.way.by_path_only || looks >= looks_before_the_path || let_go) && !reply_path_is_ours();
    if ((moved || the_launcher_is_gone(sent, place)) && !an_answer_came()) {
        errno = moved ? EPERM : ECONNRESET;
        fail(msg_read_reply, status_failure, Leaves::ours); // nothing for a keeper to take
    }
    if (let_go) {
        errno = ECONNRESET;
        fail(msg_read_reply, status_failure, Leaves::ours); // no answer owed any more
    }
}

// Reads the answer line into `answer`, with the ending signals let in only
// while nothing has come, so that a keeper knows how much of the line is
// in. Gives back how much came.
std::size_t read_the_answer(char (&answer)[answer_max + 1], const Sent &sent, const RequestPlace &place)
{
    // How often the wait looks at the paths: a FIFO made for the launcher
    // is reached by its path alone, and needs a closer look.
    constexpr timespec look_again{0, 100000000};
    constexpr timespec look_again_by_path{0, 50000000};
    const timespec *limit = G_signal_state.way.by_path_only ? &look_again_by_path : &look_again;
    std::size_t len = 0;
    int looks = 0;
    while (len < answer_max && memchr(answer, '\n', len) == nullptr) {
        pollfd p{G_signal_state.reply_fd, POLLIN, 0};
        const int ready = poll_letting_signals_in(&p, 1, limit);
        if (ready < 0 && errno != EINTR)
            fail(msg_read_reply, status_failure, Leaves::to_a_keeper);
        if (ready == 0) {
            look_at_the_paths(sent, place, ++looks);
            continue;
        }
        const ssize_t n = read(G_signal_state.reply_fd, answer + len, answer_max - len);
        if (n > 0) {
            len += static_cast<std::size_t>(n);
            G_signal_state.received = len;
        } else if (n == 0) {
            // An end: only something other than our FIFO gives one.
            // GCOVR_EXCL_START: we hold a writing side, so our FIFO never ends
            errno = ENODATA;
            fail(msg_read_reply, status_failure, Leaves::to_a_keeper);
            // GCOVR_EXCL_STOP
        } else if (errno != EAGAIN && errno != EINTR) {
            fail(msg_read_reply, status_failure, Leaves::to_a_keeper);
        }
    }
    return len;
}

} // namespace

int receive_reply(const Sent &sent, const RequestPlace &place, bool verbose)
{
    char answer[answer_max + 1] = {};
    trace(verbose, trace_reply_open);
    std::size_t len = read_the_answer(answer, sent, place);
    const void *newline = memchr(answer, '\n', len);
    if (newline != nullptr)
        len = static_cast<std::size_t>(static_cast<const char *>(newline) - answer) + 1;
    answer[len] = '\0';
    if (verbose)
        printf(trace_read, answer);
    return reply_value(answer);
}

