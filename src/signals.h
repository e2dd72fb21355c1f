// What an ending signal does at each stage of a run.
//
// The signals a caller, a shell or the system sends to end a run (HUP, INT,
// QUIT, TERM, ALRM, USR1, USR2, VTALRM, PROF, XCPU, XFSZ) are held for the
// whole run and let in only while it waits, through the one function below
// that waits, so the handler always finds the run between two steps. The run
// dies of the signal, as its caller expects; before the command has gone
// out it removes its reply FIFO first, after that a keeper of its own takes
// over the answer the launcher owes, so that it reaches no one else.
#ifndef IHM_SIGNALS_H
#define IHM_SIGNALS_H

#include <csignal>
#include <ctime>

#include <poll.h>
#include <sys/types.h>

#include "link.h"

// Where a run stands, as the handler sees it.
enum Stage : int {
    nothing_made, // nothing of ours at the reply path
    fifo_made,    // our reply FIFO stands there
    answer_owed,  // and the whole command has gone out
};

// All that the handler reads. The exchange sets it with the ending signals
// held, at the points where the stage changes.
struct SignalState {
    volatile std::sig_atomic_t stage = nothing_made;
    volatile std::sig_atomic_t reply_fd = -1; // our reply FIFO, read and write, or -1
    FifoId reply_id;                          // which FIFO that is, once open
    volatile std::sig_atomic_t dir_fd = -1;   // the reply FIFO's folder, locked where it can be, or -1
    uid_t euid = 0;                           // who runs
    uid_t maker = 0;                          // whose FIFOs this run makes: its own, or for
                                              // root those of the folder's owner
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

// The reply FIFO's name in its folder.
constexpr const char *reply_name = base_name(reply_fifo_path);

// `name` from `dir` names, never through a link, the FIFO that `id` tells.
bool names_the_fifo(int dir, const char *name, const FifoId &id);
// `name` from `dir` names the FIFO this run holds open.
bool names_our_reply(int dir, const char *name);
// The reply FIFO's name in the folder we hold still does.
bool reply_is_ours();
// Removes the reply FIFO while it is still this run's. Async-signal-safe.
void remove_reply();
// Leaves the link as a run that ends now must: once the command has gone
// out, to a keeper of the owed answer; before, or if no keeper can be had,
// with the reply FIFO removed. Async-signal-safe.
void leave_the_link();

#endif
