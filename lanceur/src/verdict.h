// What the link decides of a request it has read: a pure function of what
// it gathered, apart from the link so that a test can judge cases with it
// alone. It makes no system call.
#ifndef LANCEUR_VERDICT_H
#define LANCEUR_VERDICT_H

#include <cstddef>

namespace lanceur_impl {

// What the link knows of one request once its writers have all closed, or
// its bound has passed.
struct Gathered {
    bool caller = false;  // a caller to answer: the one whose turn it was, or, outside any
                          // turn, one that asks for none (its FIFO unmarked)
    bool at_path = false; // that caller's FIFO still stands at the reply path
    bool whole = false;   // its writers closed within the bound
    std::size_t size = 0; // bytes read
    int writers = -1;     // events of distinct writers the kernel told (fanotify); -1: it tells none
    bool lost = false;    // writers' events were lost
};

enum class Verdict {
    carry_out,        // given to the program, answered to its caller
    answer_minus_one, // its caller is there, but its command cannot be had whole, or alone
    too_long,         // longer than any caller of the link sends: let go unanswered
    no_caller,        // nobody to answer: not carried out
};

Verdict judge(const Gathered &g);

} // namespace lanceur_impl

#endif
