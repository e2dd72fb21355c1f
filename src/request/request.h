// The request: where the request FIFO is looked up, the checks on it at
// every try, the wait for a reader, and the command written whole. It never
// touches the reply FIFO but to drop an earlier caller's late answer.
#ifndef IHM_REQUEST_H
#define IHM_REQUEST_H

#include <fcntl.h>
#include <sys/stat.h>

#include "fifo_exchange.h"
#include "link.h"
#include "trust/trust.h"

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

// Waits while the request FIFO holds a dead run's unread request, so that
// ours is not read as part of it.
void let_the_dead_request_be_read(const RequestPlace &place);

// Sends the command once a launcher reads the request FIFO and can answer
// our FIFO (`reply`, which may replace a dead run's, `leftover_fd`, held
// until then); after it the stage is answer_owed.
Sent send_request(const char *cmd, const struct stat &reply, int leftover_fd, const RequestPlace &place,
                  bool verbose);

// Another FIFO stands at the request path while the answer is awaited:
// the launcher that had our command is gone.
bool the_launcher_is_gone(const Sent &sent, const RequestPlace &place);

#endif
