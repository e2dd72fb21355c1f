// Our reply FIFO as the run holds it: the one judge of whether what stands
// at the reply path is ours, its removal, and the looks at what came into
// it and at the launcher's hold on it. They read the run's state alone, so
// that the keeper and a run ending anywhere can use them.
#ifndef IHM_OUR_FIFO_H
#define IHM_OUR_FIFO_H

#include <fcntl.h>
#include <sys/stat.h>

#include "link.h"

// What stands at `name` from `dir`, never through a link.
inline bool look_at(int dir, const char *name, struct stat &at)
{
    return fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether `at`, what stands at the reply path, is the FIFO this run made.
// `held`: the FIFO the run holds open and has claimed, or null before then.
bool is_the_fifo_we_made(const struct stat &at, const FifoId *held);
// The reply path, as the launcher follows it, names the FIFO we hold: not
// only in the folder we hold, which may have been moved.
bool reply_path_is_ours();
// Removes the reply FIFO if it is this run's, and sets the stage to
// nothing_made.
void remove_reply();
// A launcher that gives the sign holds an open file description's lock on
// our FIFO (the link's flock locks do not meet it) from our command until
// its answer has gone. Once seen, its going with no answer waiting means
// the launcher is gone: it writes the answer before its close drops it.
bool launcher_let_go();
// A launcher holds that lock on our FIFO now: 1, 0, or -1 with no telling.
int launcher_holds_our_fifo();
// Something waits to be read in our FIFO: an answer, or its start.
bool an_answer_came();

#endif
