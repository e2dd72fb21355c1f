// The reply FIFO: made, opened and claimed in its held folder, a dead run's
// taken over, and removed at the end. is_the_fifo_we_made and remove_reply
// run in the handler and the keeper too: async-signal-safe calls only there.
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
// nothing_made. Async-signal-safe.
void remove_reply();

#endif
