// The keeper: a child a run leaves behind when it ends while an answer is
// owed, holding the lock and the reply FIFO until the answer has come.
#include "keeper.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "clock.h"
#include "link.h"
#include "our_fifo.h"
#include "state.h"

namespace {

// How long a keeper waits for the answer owed to a run that was ended.
constexpr int keeper_wait_ms = IHM_KEEPER_WAIT_MS;

// Reads the rest of the owed line, as the run would have, and drops it.
// A launcher seen to let go of our FIFO with no answer owes none any more.
void wait_for_the_owed_line()
{
    const std::int64_t deadline = now_ms() + keeper_wait_ms;
    std::size_t got = G_signal_state.received;
    char line[answer_max];
    while (got < answer_max) {
        const std::int64_t left = deadline - now_ms();
        pollfd p{G_signal_state.reply_fd, POLLIN, 0};
        const int ready = left <= 0 ? -1 : poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (ready == 0 && !launcher_let_go())
            continue;
        if (ready <= 0)
            return; // over, gone, or no telling: the wait ends
        const ssize_t n = read(G_signal_state.reply_fd, line, answer_max - got);
        if (n > 0 && memchr(line, '\n', static_cast<std::size_t>(n)) != nullptr)
            return;
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) // GCOVR_EXCL_LINE: we hold a writing
            return; // GCOVR_EXCL_LINE: side, so no end comes, and a ready FIFO's read does not fail
    }
}

// The size of our descriptor table, which no open descriptor reaches, as
// /proc tells it; 0 when it cannot. A lowered RLIMIT_NOFILE closes none of
// those above it, so only this bounds them all.
unsigned descriptor_table_size()
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd); // read-only, and read
    if (n <= 0)   // GCOVR_EXCL_LINE: a file of /proc that opened reads
        return 0; // GCOVR_EXCL_LINE
    text[n] = '\0';
    const char *at = strstr(text, "\nFDSize:");
    if (at == nullptr) // GCOVR_EXCL_LINE: every kernel of the last twenty years writes FDSize
        return 0;      // GCOVR_EXCL_LINE
    for (at += sizeof "\nFDSize:" - 1; *at == ' ' || *at == '\t'; ++at) {
    }
    unsigned size = 0;
    for (; *at >= '0' && *at <= '9' && size < 1U << 24; ++at)
        size = size * 10 + static_cast<unsigned>(*at - '0');
    return size;
}

// Closes the descriptors in [from, to], all of them where the kernel has
// close_range (5.9 and later); else up to the size of the descriptor
// table, or without /proc up to the larger RLIMIT_NOFILE, at most 65536.
void close_between(unsigned from, unsigned to)
{
    if (from > to || close_range(from, to, 0) == 0)
        return;
    rlim_t most = descriptor_table_size();
    rlimit lim{};
    if (most == 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0)
        most = lim.rlim_max > lim.rlim_cur ? lim.rlim_max : lim.rlim_cur;
    if (most == 0 || most > 65536)
        most = 65536; // GCOVR_EXCL_LINE: a hard limit above it, which this suite's machine cannot raise to
    for (unsigned fd = from; fd <= to && fd < most; ++fd)
        (void)close(static_cast<int>(fd)); // most are not open: nothing to tell
}

// Closes every descriptor but the reply FIFO and its folder: the caller's
// standard streams, its request FIFO, and whatever else its own caller gave
// it (a supervisor's status pipe, a script's 3>&1), so that nobody waits on
// them for the keeper.
void keep_only_the_link()
{
    // Both open, and above the standard descriptors, which main makes sure
    // are open: a keeper runs only once the reply FIFO is.
    const auto reply = static_cast<unsigned>(G_signal_state.reply_fd);
    const auto dir = static_cast<unsigned>(G_signal_state.dir_fd);
    const unsigned low = std::min(reply, dir);
    const unsigned high = std::max(reply, dir);
    close_between(0, low - 1);
    close_between(low + 1, high - 1);
    close_between(high + 1, ~0U);
}

// Forks the keeper of an owed answer. It leaves the caller's session, so
// the rest of a signal sent to the caller's process group passes it by, and
// every descriptor but the folder (with its lock) and the reply FIFO; it
// holds those until the answer has come or the wait is over. Its mask is
// the run's, the ending signals held and read by no one: no signal sent to
// end a run ends it (KILL, a fault's or a real-time one still would). False
// when there is no keeper.
bool keep_the_owed_answer()
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid > 0;
    (void)setsid(); // fails only for a group leader, which a new child is not
    keep_only_the_link();
    wait_for_the_owed_line();
    remove_reply();
    _exit(0);
}

} // namespace

void leave_the_link()
{
    if (G_signal_state.stage != answer_owed || !keep_the_owed_answer())
        remove_reply();
}
