// The request FIFO opened for writing: checked at every try on what is held
// of it, waited for until a launcher reads it.
#ifndef IHM_REQUEST_H
#define IHM_REQUEST_H

#include <sys/stat.h>

#include "request_place.h"

// Opens the request FIFO for writing once a launcher reads it and can
// answer our FIFO (`reply`), keeping it held by path (`sent`). A dead
// run's FIFO that ours replaced (`leftover_fd`, or -1) is let go then.
int open_request_fifo(Sent &sent, const struct stat &reply, int leftover_fd, const RequestPlace &place);

#endif
