// How any step of a run speaks and ends: its trace line, and a failure
// that says in the same call what it leaves behind.
#ifndef IHM_FAIL_H
#define IHM_FAIL_H

#include <cstdio>

// What a failing run leaves at the reply path.
enum class Leaves {
    nothing,     // nothing made, or nothing there that it can tell is its own
    ours,        // its reply FIFO, removed if is_the_fifo_we_made says it is the one there
    to_a_keeper, // the FIFO and the answer owed to it, to a keeper (or removed if none can be had)
};

// Ends the run as the stage says, with the ending signals held, as the
// whole exchange runs.
[[noreturn]] void myexit(int res);
// Says `message` with errno's text, leaves what `leaves` says, and ends the
// run with `res`.
[[noreturn]] void fail(const char *message, int res, Leaves leaves);

// The trace line, with "/v".
inline void trace(bool verbose, const char *line)
{
    if (verbose)
        puts(line);
}

#endif
