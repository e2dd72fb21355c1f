// The rule by which root trusts the way to a folder, as trusted_way.h says.
// Pure: no system call, no state.
#include "trusted_way.h"

#include <sys/stat.h>

// No one but root and the last folder's owner could have changed where the
// way leads: each folder on it is root's or the owner's, and no one else
// may write it. One exception: a sticky folder of root's (as /tmp) other
// than the last, where no one else can move or replace the next folder, as
// that one is theirs too. The FIFO folder itself no one else may write,
// sticky or not.
bool trusted_way(const Seen *seen, int n)
{
    constexpr mode_t others_write = S_IWGRP | S_IWOTH;
    const uid_t owner = seen[n - 1].uid;
    for (int i = 0; i < n; ++i) {
        const Seen &f = seen[i];
        const bool sticky_roots = f.uid == 0 && (f.mode & S_ISVTX) != 0 && i + 1 < n;
        if ((f.uid != 0 && f.uid != owner) || ((f.mode & others_write) != 0 && !sticky_roots))
            return false;
    }
    return true;
}
