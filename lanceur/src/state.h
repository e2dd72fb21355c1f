// The library's ground floor: what the link holds between calls, and the
// steps the public functions of lanceur.h (open.cpp, lanceur.cpp) are made
// of: the turns (turn.cpp), a request read in one (read.cpp), its writers
// counted (writers.cpp), the one wait (wait.cpp) and the log (log.cpp).
// Each file calls only those after it in this list, and none calls up.
//
// The turn is a fact both ends hold. A caller whose writing side of the
// request FIFO is open asks for one by marking its reply FIFO (S_ISGID);
// the link, idle with nothing unread, grants it by binding that FIFO: it
// opens it for writing, locks it, clears the mark and writes one go byte.
// The caller writes only once it has read the go byte, so every byte of
// the turn is its own or an outside writer's, and the link holds the FIFO
// its answer goes to, and its lock, from before the first byte to the end.
#ifndef LANCEUR_STATE_H
#define LANCEUR_STATE_H

#include <climits>
#include <cstddef>
#include <ctime>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include "lanceur.h"
#include "verdict.h"

namespace lanceur_impl {

// What one request can hold; more is read and dropped.
constexpr std::size_t request_max = 4096;

// The byte that grants a caller its turn, before anything else in its FIFO.
constexpr char go_byte = LANCEUR_TURN_BYTE;

// Which FIFO one holds open. While it is held its inode cannot be handed to
// another file, so device and inode tell it from any other.
struct FifoId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FifoId &o) const { return dev == o.dev && ino == o.ino; }
};

// A caller's reply FIFO, open for writing.
struct Caller {
    int fd = -1;
    FifoId id;
};

// Where the link stands between two calls: a stop ends any wait and leaves
// it there, so that the next lanceur_next goes on from it.
enum class Phase {
    idle,    // no caller, nothing unread
    bound,   // a caller's turn granted, its request not begun
    reading, // a request begun, its writers not all closed
    ended,   // its writers all closed: to be judged
    rest,    // a request given up: what its writers still send is dropped
    given,   // a command with the program, its caller bound
};

// Says a line through the program's log.
struct Log {
    void (*line)(void *context, const char *text) = nullptr;
    void *context = nullptr;
    void say(const char *format, ...) const __attribute__((format(printf, 2, 3)));
};

struct Request {
    char text[request_max + 1] = {};
    std::size_t size = 0;
    bool whole = false;
};

} // namespace lanceur_impl

struct lanceur_link {
    char *request_fifo = nullptr;
    char *reply_fifo = nullptr;
    lanceur_options options{};
    lanceur_impl::Log log;
    int reading = -1; // the reading side the next request comes through
    int stops = -1;   // a signalfd of the stops, in every wait
    int folder = -1;  // inotify: the reply FIFO's comings, goings and marks
    int writers = -1; // fanotify: the request FIFO's writers, or -1 where the kernel tells none
    int events = -1;  // epoll, lanceur_fd: what the wait not made on a link that does not block waits for
    int timer = -1;   // timerfd among them: that wait's bound
    bool nonblocking = false;
    int watched[5] = {-1, -1, -1, -1, -1}; // what `events` holds now
    bool made = false;
    mode_t found_mode = 0;     // of a request FIFO found, to put back
    bool marked_found = false; // the marks added to it
    sigset_t blocked_here{};
    struct sigaction old_pipe {};
    bool signals_taken = false; // the stops blocked and SIGPIPE ignored, to put back
    lanceur_impl::Phase phase = lanceur_impl::Phase::idle;
    lanceur_impl::Caller caller;  // bound: its turn, or found for a request outside any
    bool turn = false;            // the caller was bound before its request began
    lanceur_impl::FifoId began_with; // outside a turn: the FIFO at the reply path as the request began
    long long deadline = 0;       // of the request being read, or of its rest
    lanceur_impl::Request r;
};

namespace lanceur_impl {

inline long long now_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail with this clock
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int remaining_ms(long long deadline)
{
    const long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
}

// turn.cpp
// Moves the link on until a command is given (0), or a stop (-1, EINTR)
// or a failure (-1) comes; the phase says where it stands.
int serve(lanceur_link &l);
// Lets the caller go with no answer: its FIFO closed, which drops its lock.
void let_go(Caller &caller);
// Writes the reply to the caller and closes its FIFO; 0 or the errno.
int write_answer(lanceur_link &l, Caller &caller, const char *reply, std::size_t size);

// read.cpp
// Opens the request FIFO's reading side, through no link: a FIFO, or -1.
// (`sign`: with the link's read lock, "a library launcher serves this FIFO".)
int open_reading_side(const lanceur_link &l, const char *path, bool sign);
// Takes that lock through `fd`: 0, or the errno of a failure.
int give_the_sign(const lanceur_link &l, int fd, const char *path);
// Reads what the request's writers have sent: 1 when they have all closed,
// 0 when more may come, -1 on failure.
int read_request(lanceur_link &l);
// Reads the next reading side in, once a request is over: opened before
// the last one is closed, so that no writer meets EPIPE.
void next_reading_side(lanceur_link &l);

// writers.cpp
// Counts the request FIFO's writers from now on; false where the kernel cannot.
bool watch_writers(lanceur_link &l);
// Drops the writers' events so far: they were before the turn.
void forget_writers(lanceur_link &l);
// Takes in the writers' events of the request: how many, and whether lost.
void count_writers(lanceur_link &l, Gathered &g);

// wait.cpp
// Waits for the events asked of `fds` (a descriptor of -1 is passed over),
// and for the folder's watch where `folder` says so, at most timeout_ms
// (negative: no limit), or until a stop: 1 with the revents filled and
// `woke.folder` set, 0 timed out, -1 with EINTR on a stop or errno on
// failure. On a link that does not block, a wait that would take time is
// not made, unless `here`: -1 with EAGAIN, `events` holding what it waits for.
struct Woke {
    pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    bool folder = false;
    bool here = false;
};
int wait_for(lanceur_link &l, Woke &woke, bool folder, int timeout_ms);
// Empties `events`: nothing for lanceur_fd to tell until the next call.
void watch_nothing(lanceur_link &l);
// Makes what lanceur_fd gives, once, logged if it cannot: a link that
// blocks never needs it.
bool make_events(lanceur_link &l);

} // namespace lanceur_impl

#endif
