// The reply FIFO: made, opened and claimed in its held folder, a dead run's
// taken over, the launcher's hold on it, and removed at the end.
// is_the_fifo_we_made, remove_reply and launcher_let_go serve the keeper
// too.
#ifndef IHM_REPLY_FIFO_H
#define IHM_REPLY_FIFO_H

#include <sys/stat.h>

#include "link.h"

struct RequestPlace;

// Our reply FIFO, as made.
struct ReplyFifo {
    struct stat reply; // its owner and bits: whom it lets answer
    int leftover_fd;   // a dead run's FIFO it replaced, held open for reading
                       // until the request FIFO is open, or -1
};

// Locks the link, takes over a dead run's FIFO, makes ours and holds it
// open, read and write; after it the stage is fifo_made. Fails the run where
// the link is busy or ours cannot be had.
ReplyFifo create_reply_fifo(bool verbose, const RequestPlace &place);

// Whether `at`, what stands at the reply path, is the FIFO this run made.
// `held`: the FIFO the run holds open and has claimed, or null before then.
bool is_the_fifo_we_made(const struct stat &at, const FifoId *held);
// The reply path, as the launcher follows it, names the FIFO we hold: not
// only in the folder we hold, which may have been moved.
bool reply_path_is_ours();
// Removes the reply FIFO if it is this run's, and sets the stage to
// nothing_made.
void remove_reply();
// A launcher that gives the sign holds a lock on our FIFO (an open file
// description's, which the flock locks of the link do not meet) from the
// moment it has our command until its answer has gone: its close drops
// it. Once the lock was seen, its going with no answer waiting means that
// the launcher is gone, whatever stands at the request path now; the
// answer is written before the close, so it cannot come in between.
bool launcher_let_go();
// A launcher holds that lock on our FIFO now: 1, 0, or -1 with no telling.
int launcher_holds_our_fifo();
// Something waits to be read in our FIFO: an answer, or its start.
bool an_answer_came();

#endif
