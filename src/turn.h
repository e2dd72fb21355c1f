// The wait for our turn, from a launcher that grants turns.
#ifndef IHM_TURN_H
#define IHM_TURN_H

#include <sys/stat.h>

#include "request_place.h"

// Asks for our turn, our writing side open, and waits for the go byte,
// which the launcher writes once it holds our FIFO, locked, with nothing
// earlier left to read: the command then goes to a launcher done with every
// earlier request, whose going shows on our FIFO. False, nothing sent, when
// the launcher goes first. A reader that is no library's is sent to as any
// launcher (`sent.turns` then false).
bool wait_for_the_turn(int request_fd, Sent &sent, const struct stat &reply, const RequestPlace &place);

#endif
