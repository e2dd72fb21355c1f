// What an ending signal does at each stage of a run.
//
// The signals a caller, a shell or the system sends to end a run (HUP, INT,
// QUIT, TERM, ALRM, USR1, USR2, VTALRM, PROF, XCPU, XFSZ) are held for the
// whole run and let in only while it waits, so the handler always finds the
// run between two steps, in the stage below. The run dies of the signal, as
// its caller expects; before the command has gone out it removes its reply
// FIFO first, after that a keeper of its own takes over the answer the
// launcher owes, so that it reaches no one else.
#ifndef IHM_STOPS_H
#define IHM_STOPS_H

#include <csignal>

#include <sys/types.h>

enum Stage : int {
    stage_none,     // nothing of ours at the reply path
    stage_made,     // the reply FIFO at the path is this run's
    stage_sent,     // and the whole command has gone out: an answer is owed
    stage_answered, // and the answer line is in
};

// Which FIFO we hold open: while it is held its inode cannot be handed to
// another file, so device and inode tell it from any other.
struct FifoId {
    dev_t dev;
    ino_t ino;
};

// The state a stop acts on; set by the exchange with the stops held.
extern volatile std::sig_atomic_t G_stage;
extern volatile std::sig_atomic_t G_reply_fd; // the reply FIFO, read and write, or -1
extern FifoId G_reply_id;                     // and which FIFO that is
extern volatile std::sig_atomic_t G_lock_fd;  // the link's lock, or -1
extern volatile std::sig_atomic_t G_received; // bytes of the answer line read so far

// Installs the handlers and holds the stops: the first thing a run does.
void install_stops();
// Lets the stops in around a wait that cannot take a signal mask, and holds
// them again after it.
void let_stops_in();
void hold_stops();
// The signal mask to wait under: the stops let in.
const sigset_t *waiting_mask();
// Lets the stops in for good, once nothing of ours is left at the reply
// path: one that came meanwhile ends the run now.
void release_stops();

// Removes the reply FIFO while it is still this run's. Async-signal-safe.
void remove_reply();
// Leaves the link as a run that ends now must: once the command has gone
// out, to a keeper of the owed answer; before, or if no keeper can be had,
// with the reply FIFO removed. Async-signal-safe.
void leave_the_link();

#endif
