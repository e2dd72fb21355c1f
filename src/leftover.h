// A dead run's reply FIFO, found at the path: taken over, under the
// folder's lock, once its own lock is had.
#ifndef IHM_LEFTOVER_H
#define IHM_LEFTOVER_H

#include "request_place.h"

// Takes over the FIFO at the reply path if it is a dead run's: locked,
// its unread request left to the launcher, removed. Its read side stays
// open in `leftover_fd` (else -1) until the request FIFO is. Gives back
// whether the path is free now; errno EEXIST where it is not.
bool take_leftover(int &leftover_fd, const RequestPlace &place);

#endif
