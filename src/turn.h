// The wait for our turn, from a launcher that grants turns.
#ifndef IHM_TURN_H
#define IHM_TURN_H

#include <sys/stat.h>

#include "request_place.h"

// Asks a launcher that grants turns for ours, our writing side open: our
// FIFO marked (set-group-ID: a turn asked; set-user-ID, which stays: a
// caller never served outside one), then its go byte awaited, which it writes
// once it holds our FIFO, locked, with nothing earlier left to read. So
// the command goes into an empty FIFO of a launcher that has finished every
// earlier request, and from then on its going shows on our FIFO. Every
// 100 ms: our FIFO's path looked at, as while the answer is awaited (for
// root's from the first look, for others' from the fifth), and the
// launcher's lock. False, nothing sent, when the launcher goes first: the
// request FIFO has no reader any more, or a new FIFO stands at its path.
// A reader that is no library's is sent to as any launcher (`sent.turns`
// then false).
bool wait_for_the_turn(int request_fd, Sent &sent, const struct stat &reply, const RequestPlace &place);

#endif
