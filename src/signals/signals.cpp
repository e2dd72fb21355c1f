// The handlers of the ending signals, and the one wait that lets them in.
// The handler runs only inside that wait: what it calls must be
// async-signal-safe.
#include "signals/signals.h"

#include <unistd.h>

#include "keeper/keeper.h"

SignalState G_signal_state;

namespace {

// Every signal whose default ends the process and that is sent to end a
// run. Not those that report a fault of the program itself (SEGV, BUS, ILL,
// FPE, ABRT, TRAP, SYS): their default must stay. Nor the real-time ones:
// nothing sends them to end a run, and 32 more handlers would double what
// a run costs the system.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

sigset_t G_ending;  // the signals we handle
sigset_t G_let_in;  // the caller's mask: them let in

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
