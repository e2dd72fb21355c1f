// Where the request FIFO is looked up, and which FIFO a command went into:
// what the request's steps and the wait for the answer share.
#ifndef IHM_REQUEST_PLACE_H
#define IHM_REQUEST_PLACE_H

#include <fcntl.h>
#include <sys/stat.h>

#include "link.h"
#include "paths.h"
#include "way.h"

// Where the request FIFO is looked up, at every try and while the answer
// is awaited: root from the folder it trusted, and never through a link;
// others by the path as given.
struct RequestPlace {
    int dir = AT_FDCWD;
    const char *name = G_ihm_lanceur_fifo;
    int nofollow = 0;      // O_NOFOLLOW for root
    int stat_nofollow = 0; // AT_SYMLINK_NOFOLLOW for root
};

inline RequestPlace find_request_fifo(const Way &way)
{
    if (!way.trusted)
        return {};
    return {way.request_dir, base_name(G_ihm_lanceur_fifo), O_NOFOLLOW, AT_SYMLINK_NOFOLLOW};
}

// The request FIFO our command went into.
struct Sent {
    int request_held; // held by path, so that its inode cannot pass to a new FIFO, or -1
    FifoId request;   // which FIFO that is
    bool turns;       // its launcher grants turns (the library's marks: sticky and set-group-ID)
};

// The library's marks on its request FIFO: it grants turns.
inline bool grants_turns(const struct stat &request)
{
    constexpr mode_t marks = S_ISVTX | S_ISGID;
    return (request.st_mode & marks) == marks;
}

// A launcher makes a new FIFO only once it has answered: another one at the
// request path while we wait means that ours is gone for good; the path
// merely missing does not. What we hold of the old FIFO keeps its inode
// from the new one.
inline bool the_launcher_is_gone(const Sent &sent, const RequestPlace &place)
{
    struct stat st {};
    return fstatat(place.dir, place.name, &st, place.stat_nofollow) == 0 && S_ISFIFO(st.st_mode) &&
           !same_fifo(fifo_id(st), sent.request);
}

#endif
