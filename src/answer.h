// The answer: the line the launcher owes, read from our FIFO while the
// paths are looked at.
#ifndef IHM_ANSWER_H
#define IHM_ANSWER_H

#include "request_place.h"

// The answer line's integer, by atoi's rules; what came after the line is
// dropped. Fails the run where the launcher can no longer answer.
int receive_reply(const Sent &sent, const RequestPlace &place, bool verbose);

#endif
