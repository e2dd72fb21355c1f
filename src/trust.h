// How a run reaches the launcher, decided once before anything is touched:
// an ordinary run follows the paths as given; root first walks from "/" to
// the FIFOs' folders and judges the way. Nothing here makes or opens
// anything but folders.
#ifndef IHM_TRUST_H
#define IHM_TRUST_H

#include <sys/types.h>

#include "way.h"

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

#endif
