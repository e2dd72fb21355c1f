#include "stops.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fifo_exchange.h"

volatile std::sig_atomic_t G_stage = stage_none;
volatile std::sig_atomic_t G_reply_fd = -1;
volatile std::sig_atomic_t G_request_fd = -1;
volatile std::sig_atomic_t G_received = 0;

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// How long a keeper waits for an answer owed to a stopped run.
constexpr int keeper_wait_ms = IHM_KEEPER_WAIT_MS;

sigset_t G_stops;
sigset_t G_let_in;
bool G_handled[sizeof stop_signals / sizeof stop_signals[0]];

// Our FIFO is the one we hold open: device, inode and change time tell it
// from any FIFO made at the path since, and while it is open its inode
// cannot even be handed to another.
bool reply_is_ours()
{
    struct stat at {};
    struct stat mine {};
    return lstat(G_lanceur_ihm_fifo, &at) == 0 && fstat(G_reply_fd, &mine) == 0 && at.st_dev == mine.st_dev &&
           at.st_ino == mine.st_ino && at.st_ctim.tv_sec == mine.st_ctim.tv_sec &&
           at.st_ctim.tv_nsec == mine.st_ctim.tv_nsec;
}

long now_ms()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Reads the rest of the owed line, as the run would have, and drops it.
void wait_for_the_owed_line()
{
    const long deadline = now_ms() + keeper_wait_ms;
    long got = G_received;
    char line[128];
    while (got < 127) {
        const long left = deadline - now_ms();
        pollfd p{G_reply_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return; // over, or no telling: the wait ends
        const ssize_t n = read(G_reply_fd, line, static_cast<std::size_t>(127 - got));
        if (n > 0 && memchr(line, '\n', static_cast<std::size_t>(n)) != nullptr)
            return;
        if (n > 0)
            got += n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return;
    }
}

// Forks the keeper of an owed answer. It leaves the caller's session, so
// the rest of a stop sent to the caller's process group passes it by, its
// standard streams, so nobody waits on them, and the request FIFO; it holds
// the lock and the reply FIFO until the answer has come or the wait is
// over. False when there is no keeper.
bool keep_the_owed_answer()
{
    const pid_t pid = _Fork(); // fork proper is not async-signal-safe
    if (pid != 0)
        return pid > 0;
    (void)setsid(); // fails only for a group leader, which a new child is not
    for (int fd = 0; fd < 3; ++fd)
        (void)close(fd); // nothing is written there any more
    if (G_request_fd >= 0)
        (void)close(G_request_fd); // ours must not keep the request from ending
    wait_for_the_owed_line();
    remove_reply();
    _exit(0);
}

[[noreturn]] void die_of(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(sig, &dfl, nullptr); // valid signal and action: cannot fail
    sigset_t just{};
    (void)sigemptyset(&just);
    (void)sigaddset(&just, sig);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
    (void)raise(sig); // the end, by the signal's own action
    _exit(128 + sig); // not reached
}

void on_stop(int sig)
{
    leave_the_link();
    die_of(sig);
}

} // namespace

void install_stops()
{
    // (None of these calls can fail with valid signals and actions.)
    (void)sigemptyset(&G_stops);
    for (const int sig : stop_signals)
        (void)sigaddset(&G_stops, sig);
    (void)sigprocmask(SIG_BLOCK, &G_stops, &G_let_in);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sa.sa_mask = G_stops;
    for (std::size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
        struct sigaction old {};
        (void)sigaction(stop_signals[i], &sa, &old);
        // What the caller ignores stays ignored: nohup, background jobs.
        G_handled[i] = old.sa_handler != SIG_IGN;
        if (!G_handled[i])
            (void)sigaction(stop_signals[i], &old, nullptr);
    }
    // A launcher gone before reading must not kill us with the reply FIFO
    // still standing: the write then fails with EPIPE instead.
    (void)signal(SIGPIPE, SIG_IGN);
}

// (Changing the mask with valid arguments cannot fail.)
void let_stops_in() { (void)sigprocmask(SIG_SETMASK, &G_let_in, nullptr); }

void hold_stops() { (void)sigprocmask(SIG_BLOCK, &G_stops, nullptr); }

const sigset_t *waiting_mask() { return &G_let_in; }

void release_stops()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i)
        if (G_handled[i])
            (void)sigaction(stop_signals[i], &dfl, nullptr);
    (void)sigprocmask(SIG_SETMASK, &G_let_in, nullptr);
}

void leave_the_link()
{
    if (G_stage != stage_sent || !keep_the_owed_answer())
        remove_reply();
}

void remove_reply()
{
    // Made but not yet opened: only failures of the next steps come here,
    // with the stops held, a moment after this run made it under the lock.
    if (G_stage != stage_none && (G_reply_fd < 0 || reply_is_ours()))
        (void)unlink(G_lanceur_ihm_fifo); // gone already is just as good
    G_stage = stage_none;
}
