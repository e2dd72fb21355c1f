// A run's end on a failure, or where an ending signal finds it: the link
// left as the stage says, then the exit.
#include "fail.h"

#include <cstdio>
#include <cstdlib>

#include "keeper.h"
#include "state.h"

// Removes the reply FIFO if it is still this run's, or leaves it to a
// keeper when an answer is owed, then ends the process.
[[noreturn]] void myexit(int res)
{
    leave_the_link();
    exit(res);
}

[[noreturn]] void fail(const char *message, int res, Leaves leaves)
{
    perror(message);
    G_signal_state.stage = leaves == Leaves::nothing ? nothing_made : leaves == Leaves::ours ? fifo_made : answer_owed;
    myexit(res);
}
