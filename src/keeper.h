// What a run that ends leaves: its reply FIFO removed or, once an answer is
// owed, a keeper that takes the answer in.
#ifndef IHM_KEEPER_H
#define IHM_KEEPER_H

// Leaves the link to a keeper once an answer is owed; else, or with no
// keeper to be had, removes the reply FIFO.
void leave_the_link();

#endif
