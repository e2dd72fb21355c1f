// The reply FIFO: the folder locked, a dead run's taken over, ours made,
// opened and claimed in the held folder.
#ifndef IHM_REPLY_FIFO_H
#define IHM_REPLY_FIFO_H

#include <sys/stat.h>

#include "request_place.h"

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

#endif
