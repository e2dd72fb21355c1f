#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

SignalState G_signal_state;

namespace {

// Every signal whose default ends the process and that is sent to end a
// run. Not those that report a fault of the program itself (SEGV, BUS, ILL,
// FPE, ABRT, TRAP, SYS): their default must stay. Nor the real-time ones:
// nothing sends them to end a run, and 32 more handlers would double what
// a run costs the system.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// How long a keeper waits for the answer owed to a run that was ended.
constexpr int keeper_wait_ms = IHM_KEEPER_WAIT_MS;

sigset_t G_ending;  // the signals we handle
sigset_t G_let_in;  // the caller's mask: them let in

// In 64 bits: a 32-bit long, as on the board, overflows after 24.8 days.
std::int64_t now_ms()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads the rest of the owed line, as the run would have, and drops it.
void wait_for_the_owed_line()
{
    const std::int64_t deadline = now_ms() + keeper_wait_ms;
    long got = G_signal_state.received;
    char line[answer_max];
    while (got < static_cast<long>(answer_max)) {
        const std::int64_t left = deadline - now_ms();
        pollfd p{G_signal_state.reply_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return; // over, or no telling: the wait ends
        const ssize_t n = read(G_signal_state.reply_fd, line, answer_max - static_cast<std::size_t>(got));
        if (n > 0 && memchr(line, '\n', static_cast<std::size_t>(n)) != nullptr)
            return;
        if (n > 0)
            got += n;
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
// holds those until the answer has come or the wait is over. False when
// there is no keeper.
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
    _exit(128 + sig); // not reached GCOVR_EXCL_LINE: the signal's own action has ended the process
}

void on_ending_signal(int sig)
{
    leave_the_link();
    die_of(sig);
}

} // namespace

void hold_ending_signals()
{
    // (None of these calls can fail with valid signals and actions.)
    (void)sigemptyset(&G_ending);
    for (const int sig : ending_signals)
        (void)sigaddset(&G_ending, sig);
    (void)sigprocmask(SIG_BLOCK, &G_ending, &G_let_in);

    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = G_ending;
    for (const int sig : ending_signals) {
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

int poll_letting_signals_in(pollfd *fds, nfds_t count, const timespec *limit)
{
    return ppoll(fds, count, limit, &G_let_in);
}

// The handlers stay: with nothing of ours at the reply path, one does just
// what the signal's default would.
void let_ending_signals_in() { (void)sigprocmask(SIG_SETMASK, &G_let_in, nullptr); }

void leave_the_link()
{
    if (G_signal_state.stage != answer_owed || !keep_the_owed_answer())
        remove_reply();
}

bool names_the_fifo(int dir, const char *name, const FifoId &id)
{
    struct stat at {};
    return fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && same_fifo(fifo_id(at), id);
}

// Our FIFO is the one we hold open. Never through a link at the end.
bool names_our_reply(int dir, const char *name) { return names_the_fifo(dir, name, G_signal_state.reply_id); }

bool reply_is_ours() { return names_our_reply(G_signal_state.dir_fd, reply_name); }

namespace {

// Made but not yet held: only the failures of opening it come here, with
// the signals held. What stands there is ours only if it is a FIFO of the
// user we made it as: whoever else can write the folder may have put
// anything there.
bool made_by_us()
{
    struct stat at {};
    return fstatat(G_signal_state.dir_fd, reply_name, &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(at.st_mode) &&
           at.st_uid == G_signal_state.maker;
}

} // namespace

void remove_reply()
{
    if (G_signal_state.stage != nothing_made && (G_signal_state.reply_fd < 0 ? made_by_us() : reply_is_ours()))
        (void)unlinkat(G_signal_state.dir_fd, reply_name, 0); // gone already is just as good
    G_signal_state.stage = nothing_made;
}
