// Where a run stands, and what it holds of the link: all that a run ending
// at any step, and its keeper, read to leave the link as they must.
#ifndef IHM_STATE_H
#define IHM_STATE_H

#include <cstddef>

#include "link.h"
#include "way.h"

// What a run leaves at the reply path if it ends now.
enum Stage : int {
    nothing_made, // nothing of ours there
    fifo_made,    // our reply FIFO, if it still stands there
    answer_owed,  // and the whole command has gone out: a keeper's
};

// Set by each step where it changes.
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

#endif
