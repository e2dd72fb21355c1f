// The ending signals, held for the whole run and read only at its waits,
// and the state that a run ended there leaves the link by. A run waits
// nowhere but in poll_letting_signals_in, so a signal always finds it
// between two steps.
//
// The run dies of the signal, as its caller expects: before the command has
// gone out it removes its reply FIFO first, after that a keeper takes over
// the answer the launcher owes, so that it reaches no one else.
#ifndef IHM_SIGNALS_H
#define IHM_SIGNALS_H

#include <csignal>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <sys/types.h>

#include "link.h"
#include "trust/trust.h"

// Where a run stands: what it leaves at the reply path if it ends now.
enum Stage : int {
    nothing_made, // nothing of ours there
    fifo_made,    // our reply FIFO, if it still stands there
    answer_owed,  // and the whole command has gone out: a keeper's
};

// All that an ending run and its keeper read. The exchange sets it where
// the stage changes.
struct SignalState {
    int stage = nothing_made;
    int reply_fd = -1;        // our reply FIFO, read and write, or -1
    FifoId reply_id;          // which FIFO that is, once open
    int dir_fd = -1;          // the reply FIFO's folder, locked where it can be, or -1
    bool unclaimed = false;   // a newcomer may take our FIFO until we claim it
    Way way;                  // how the run reaches the launcher, and as whom it makes its FIFO
    std::size_t received = 0; // bytes of the answer line in
    bool bound = false;       // a launcher was seen to hold our FIFO for our command
};

extern SignalState G_signal_state;

// The most descriptors one wait watches, besides the signals'.
constexpr nfds_t most_waited_on = 2;

// Holds the ending signals and opens the signalfd that reads them: the
// first thing a run does. False, errno set, when it cannot.
bool hold_ending_signals();
// ppoll that also reads the ending signals: one ends the run here, as the
// stage says; one the caller ignores is dropped. Every wait of a run is
// one; at most most_waited_on descriptors; errno is the call's.
int poll_letting_signals_in(pollfd *fds, nfds_t count, const timespec *limit);
// Lets them in for good, once nothing of ours is left at the reply path:
// one that came meanwhile ends the run now.
void let_ending_signals_in();

// The time the waits are bounded by, in ms. In 64 bits: a 32-bit long, as
// on the board, overflows after 24.8 days.
inline std::int64_t now_ms()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

#endif
