// How a run reaches the launcher, decided once before anything is touched:
// an ordinary run follows the paths as given; root first walks from "/" to
// the FIFOs' folders and judges the way. Nothing here makes or opens
// anything but folders.
#ifndef IHM_TRUST_H
#define IHM_TRUST_H

#include <sys/types.h>

// How this run reaches the launcher, made by find_the_way. Every later step
// reads it rather than asking again which kind of run this is.
struct Way {
    uid_t euid = 0;            // who runs
    bool trusted = false;      // root, through the folders below, which it walked and trusts
    uid_t maker = 0;           // as whom the reply FIFO is made: the run's own user, or for root
                               // the reply folder's owner, the launcher's user, who can then answer
    bool by_path_only = false; // made as another user, the launcher's, who reaches it by its path alone
    bool owner_lists = true;   // the maker may list the reply folder, so its runs lock the folder
    int reply_dir = -1;        // root's: the folders held from the walk on, never opened by name
    int request_dir = -1;      // (the same descriptor where both FIFOs share a folder); -1 for others
    uid_t request_owner = 0;   // whose the request FIFO's folder is
};

// Root's way: fails the run, with nothing made, where a folder cannot be
// reached or the way cannot be trusted.
Way trust_the_path();

// The way of a run of `euid`: an ordinary run's costs nothing.
inline Way find_the_way(uid_t euid)
{
    if (euid == 0)
        return trust_the_path();
    Way way;
    way.euid = euid;
    way.maker = euid;
    return way;
}

// Where the system would not let root make its FIFO as the folder's owner,
// it made it as itself: then the FIFO is root's, whom the launcher cannot
// answer.
void made_as_root(Way &way);

#endif
