// The ending signals, held for the whole run and let in only at its waits,
// and the state their handler reads. A run waits nowhere but in
// poll_letting_signals_in, so the handler always finds it between two steps.
//
// The run dies of the signal, as its caller expects: before the command has
// gone out it removes its reply FIFO first, after that a keeper takes over
// the answer the launcher owes, so that it reaches no one else.
#ifndef IHM_SIGNALS_H
#define IHM_SIGNALS_H

#include <csignal>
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

// All that the handler and the keeper read. The exchange sets it with the
// ending signals held, where the stage changes.
struct SignalState {
    volatile std::sig_atomic_t stage = nothing_made;
    volatile std::sig_atomic_t reply_fd = -1; // our reply FIFO, read and write, or -1
    FifoId reply_id;                          // which FIFO that is, once open
    volatile std::sig_atomic_t dir_fd = -1;   // the reply FIFO's folder, locked where it can be, or -1
    bool unclaimed = false;                   // a newcomer may take our FIFO until we claim it
    Way way;                                  // how the run reaches the launcher, and as whom it makes its FIFO
    volatile std::sig_atomic_t received = 0;  // bytes of the answer line in
};

extern SignalState G_signal_state;

// Installs the handlers and holds the ending signals: the first thing a run
// does.
void hold_ending_signals();
// ppoll with the ending signals let in for the wait alone: every wait of
// a run is one; errno is the call's.
int poll_letting_signals_in(pollfd *fds, nfds_t count, const timespec *limit);
// Lets them in for good, once nothing of ours is left at the reply path:
// one that came meanwhile ends the run now.
void let_ending_signals_in();

#endif
