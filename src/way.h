// How a run reaches the launcher: decided once, before anything is touched
// (trust.h), and read by every later step rather than asked again.
#ifndef IHM_WAY_H
#define IHM_WAY_H

#include <sys/types.h>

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

// Where the system would not let root make its FIFO as the folder's owner,
// it made it as itself: then the FIFO is root's, whom the launcher cannot
// answer.
inline void made_as_root(Way &way)
{
    way.maker = way.euid;
    way.by_path_only = false;
}

#endif
