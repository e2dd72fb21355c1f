// The ending signals: held from the start, and read as data from a
// signalfd in the one wait that lets them in. No handler runs: a signal
// read there ends the run in ordinary code.
#include "signals.h"

#include <cerrno>
#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>

#include "keeper.h"

namespace {

// The signals sent to end a run. Not the faults' (SEGV, BUS, ILL, FPE,
// ABRT, TRAP, SYS), whose default must stay, nor the real-time ones.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

sigset_t G_let_in;      // the ending signals the caller did not block: those the wait reads
int G_signals_fd = -1;  // the signalfd that reads them

[[noreturn]] void die_of(int sig)
{
    sigset_t just{};
    (void)sigemptyset(&just);
    (void)sigaddset(&just, sig);
    // Its disposition is the default, as at exec: no handler was ever set.
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
    (void)raise(sig); // the end, by the signal's own action
    _exit(128 + sig); // not reached GCOVR_EXCL_LINE: the signal's own action has ended the process
}

// What the caller ignored stays ignored (nohup, background jobs): let in
// for good, so that the system drops it from now on, as before the run.
void let_the_ignored_in(int sig)
{
    sigset_t just{};
    (void)sigemptyset(&just);
    (void)sigaddset(&just, sig);
    (void)sigdelset(&G_let_in, sig);
    // (Valid descriptor, set and signal: neither call can fail.)
    (void)signalfd(G_signals_fd, &G_let_in, 0);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

// A signal came: the run ends of it, leaving the link as it must, unless
// the caller ignores it. False when none could be read.
bool take_the_signal()
{
    signalfd_siginfo info{};
    if (read(G_signals_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        // GCOVR_EXCL_START: one thread, and the wait said a signal is there
        if (errno == EAGAIN)
            errno = EINTR; // gone meanwhile: the wait is tried again
        return false;
        // GCOVR_EXCL_STOP
    }
    const int sig = static_cast<int>(info.ssi_signo);
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
        let_the_ignored_in(sig);
        return true;
    }
    leave_the_link();
    die_of(sig);
}

} // namespace

bool hold_ending_signals()
{
    sigset_t held{};
    sigset_t caller{};
    // (None of these calls can fail with valid signals and sets.)
    (void)sigemptyset(&held);
    for (const int sig : ending_signals)
        (void)sigaddset(&held, sig);
    // A launcher gone before reading must not kill us with the reply FIFO
    // still standing: held for good, the write fails with EPIPE instead.
    (void)sigaddset(&held, SIGPIPE);
    (void)sigprocmask(SIG_BLOCK, &held, &caller);
    (void)sigemptyset(&G_let_in);
    for (const int sig : ending_signals)
        if (sigismember(&caller, sig) == 0)
            (void)sigaddset(&G_let_in, sig);
    G_signals_fd = signalfd(-1, &G_let_in, SFD_NONBLOCK | SFD_CLOEXEC);
    return G_signals_fd >= 0;
}

int poll_letting_signals_in(pollfd *fds, nfds_t count, const timespec *limit)
{
    pollfd all[most_waited_on + 1];
    for (nfds_t i = 0; i < count; ++i)
        all[i] = fds[i];
    all[count] = {G_signals_fd, POLLIN, 0};
    for (;;) {
        int ready = ppoll(all, count + 1, limit, nullptr);
        const bool signalled = ready > 0 && (all[count].revents & POLLIN) != 0;
        // What the wait was for comes first: an answer there with the
        // signal is taken, and the signal read at the next wait, or at the end.
        if (signalled && ready == 1) {
            if (!take_the_signal())
                return -1; // errno is the read's GCOVR_EXCL_LINE: as in take_the_signal
            continue; // an ignored signal: the wait goes on, as if it never came
        }
        if (signalled)
            --ready;
        for (nfds_t i = 0; i < count; ++i)
            fds[i].revents = all[i].revents;
        return ready;
    }
}

void let_ending_signals_in()
{
    // One that came meanwhile ends the run now, by its own action: nothing
    // of ours is left.
    (void)sigprocmask(SIG_UNBLOCK, &G_let_in, nullptr);
}
