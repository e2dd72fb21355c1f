// Our reply FIFO as the run holds it: what is ours at the path, its
// removal, and the looks at the launcher's hold on it.
#include "our_fifo.h"

#include <poll.h>
#include <unistd.h>

#include "paths.h"
#include "state.h"

namespace {

// What stands at `name` from `dir` is the FIFO this run made.
bool ours_at(int dir, const char *name)
{
    struct stat at; // read only once the look has filled it
    const FifoId *held = G_signal_state.reply_fd >= 0 ? &G_signal_state.reply_id : nullptr;
    return look_at(dir, name, at) && is_the_fifo_we_made(at, held);
}

} // namespace

// Once held, only the FIFO we hold is ours. Before: what we made, if it is
// still there, is a FIFO of the user we made it as, under that one name
// (whoever else can write the folder may have put anything there); and,
// where a newcomer may take ours, nothing is ours until we claim it.
bool is_the_fifo_we_made(const struct stat &at, const FifoId *held)
{
    if (held != nullptr)
        return same_fifo(fifo_id(at), *held);
    return !G_signal_state.unclaimed && S_ISFIFO(at.st_mode) && at.st_nlink == 1 &&
           at.st_uid == G_signal_state.way.maker;
}

bool reply_path_is_ours() { return ours_at(AT_FDCWD, G_lanceur_ihm_fifo); }

bool an_answer_came()
{
    pollfd p{G_signal_state.reply_fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0; // no telling (-1) is taken for one: the read then says what it is
}

int launcher_holds_our_fifo()
{
    struct flock lock {};
    lock.l_type = F_WRLCK; // met by any lock: we hold none of this kind
    lock.l_whence = SEEK_SET;
    if (fcntl(G_signal_state.reply_fd, F_OFD_GETLK, &lock) != 0)
        return -1;
    return lock.l_type != F_UNLCK ? 1 : 0;
}

bool launcher_let_go()
{
    const int held = launcher_holds_our_fifo();
    if (held < 0)
        return false; // no telling: waited for as any launcher
    if (held > 0) {
        G_signal_state.bound = true;
        return false;
    }
    return G_signal_state.bound && !an_answer_came();
}

void remove_reply()
{
    if (G_signal_state.stage != nothing_made && ours_at(G_signal_state.dir_fd, reply_name))
        (void)unlinkat(G_signal_state.dir_fd, reply_name, 0); // gone already is just as good
    G_signal_state.stage = nothing_made;
}
