// The ending signals, held for the whole run and read only at its waits. A
// run waits nowhere but in poll_letting_signals_in, so a signal always
// finds it between two steps.
//
// The run dies of the signal, as its caller expects: before the command has
// gone out it removes its reply FIFO first, after that a keeper takes over
// the answer the launcher owes, so that it reaches no one else.
#ifndef IHM_SIGNALS_H
#define IHM_SIGNALS_H

#include <ctime>

#include <poll.h>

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

#endif
