// What a run that ends leaves: its reply FIFO removed or, once an answer is
// owed, a keeper that takes the answer in.
#ifndef IHM_KEEPER_H
#define IHM_KEEPER_H

// Leaves the link as a run that ends now must: once the command has gone
// out, to a keeper of the owed answer; before, or if no keeper can be had,
// with the reply FIFO removed.
void leave_the_link();

#endif
