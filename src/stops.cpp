#include "stops.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fifo_exchange.h"

volatile std::sig_atomic_t G_stage = stage_none;
volatile std::sig_atomic_t G_reply_fd = -1;
FifoId G_reply_id{};
volatile std::sig_atomic_t G_lock_fd = -1;
volatile std::sig_atomic_t G_received = 0;

namespace {

// Every signal whose default ends the process and that is sent to end a
// run. Not those that report a fault of the program itself (SEGV, BUS, ILL,
// FPE, ABRT, TRAP, SYS): their default must stay. Nor the real-time ones:
// nothing sends them to end a run, and 32 more handlers would double what
// a run costs the system.
constexpr int stop_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// How long a keeper waits for an answer owed to a stopped run.
constexpr int keeper_wait_ms = IHM_KEEPER_WAIT_MS;

sigset_t G_stops;
sigset_t G_let_in;

// Our FIFO is the one we hold open. Not its change time: every write of the
// launcher's moves it.
bool reply_is_ours()
{
    struct stat at {};
    return lstat(G_lanceur_ihm_fifo, &at) == 0 && at.st_dev == G_reply_id.dev && at.st_ino == G_reply_id.ino;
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

// Closes the descriptors in [from, to], all of them where the kernel has
// close_range, else up to the most a process may have open.
void close_between(unsigned from, unsigned to)
{
    if (from > to || close_range(from, to, 0) == 0)
        return;
    rlimit lim{};
    const rlim_t most = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? lim.rlim_cur : 65536;
    for (unsigned fd = from; fd <= to && fd < most; ++fd)
        (void)close(fd); // most are not open: nothing to tell
}

// Closes every descriptor but the reply FIFO and the lock: the caller's
// standard streams, its request FIFO, and whatever else its own caller gave
// it (a supervisor's status pipe, a script's 3>&1), so that nobody waits on
// them for the keeper.
void keep_only_the_link()
{
    int keep[2] = {G_reply_fd, G_lock_fd};
    if (keep[0] > keep[1]) {
        const int first = keep[1];
        keep[1] = keep[0];
        keep[0] = first;
    }
    unsigned from = 0;
    for (const int fd : keep) {
        if (fd < 0)
            continue;
        if (fd > 0)
            close_between(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_between(from, ~0U);
}

// Forks the keeper of an owed answer. It leaves the caller's session, so
// the rest of a stop sent to the caller's process group passes it by, and
// every descriptor but the lock and the reply FIFO; it holds those until
// the answer has come or the wait is over. False when there is no keeper.
bool keep_the_owed_answer()
{
    const pid_t pid = _Fork(); // fork proper is not async-signal-safe
    if (pid != 0)
        return pid > 0;
    (void)setsid(); // fails only for a group leader, which a new child is not
    keep_only_the_link();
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
    for (const int sig : stop_signals) {
        struct sigaction old {};
        (void)sigaction(sig, &sa, &old);
        // What the caller ignores stays ignored: nohup, background jobs.
        if (old.sa_handler == SIG_IGN)
            (void)sigaction(sig, &old, nullptr);
    }
    // A launcher gone before reading must not kill us with the reply FIFO
    // still standing: the write then fails with EPIPE instead.
    (void)signal(SIGPIPE, SIG_IGN);
}

// (Changing the mask with valid arguments cannot fail.)
void let_stops_in() { (void)sigprocmask(SIG_SETMASK, &G_let_in, nullptr); }

void hold_stops() { (void)sigprocmask(SIG_BLOCK, &G_stops, nullptr); }

const sigset_t *waiting_mask() { return &G_let_in; }

// The handlers stay: with nothing of ours at the reply path, one does just
// what the signal's default would.
void release_stops() { (void)sigprocmask(SIG_SETMASK, &G_let_in, nullptr); }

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
