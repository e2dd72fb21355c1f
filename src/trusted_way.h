// The rule by which root trusts the way to a folder: a pure function of what
// the walk saw, apart from the walk so that a test can judge layouts with it
// alone. It makes no system call.
#ifndef IHM_TRUSTED_WAY_H
#define IHM_TRUSTED_WAY_H

#include <sys/types.h>

// One folder on the way, as held when it was judged.
struct Seen {
    uid_t uid;
    mode_t mode;
};

// Whether root can trust the way from "/" (seen[0]) to the last folder of
// `seen` (n of them, at least one).
bool trusted_way(const Seen *seen, int n);

#endif
