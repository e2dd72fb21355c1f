// What the link holds between calls, and the steps the public functions
// of lanceur.h are made of: reading a request (read.cpp), binding and
// judging it (judge.cpp).
#ifndef LANCEUR_STATE_H
#define LANCEUR_STATE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include <signal.h>
#include <sys/types.h>

#include "lanceur.h"
#include "watch.h"

namespace lanceur_impl {

// What one request can hold: a killed caller's bytes before the next
// caller's own, each at most LANCEUR_COMMAND_MAX; more is read and dropped.
constexpr std::size_t request_max = 4096;
// The generations a request's bytes can be of; more, and it cannot be told.
constexpr int pieces_max = 32;

// Which FIFO one holds open. While it is held its inode cannot be handed to
// another file, so device and inode tell it from any other. Not its change
// time: every write into the FIFO moves that.
struct FifoId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FifoId &o) const { return dev == o.dev && ino == o.ino; }
};

// A caller's reply FIFO, open for writing.
struct Caller {
    int fd = -1;
    FifoId id;
    uid_t owner = 0; // of its FIFO: the caller's user
};

// One request as it came in: its bytes, and the generations at the reply
// path they can be told of.
struct Request {
    bool whole = false; // false when it was given up
    int error = 0;      // why, then
    bool began = false;
    char text[request_max + 1] = {};
    std::size_t size = 0;  // bytes read, of which the first request_max are kept
    bool untold = false;   // more bytes or generations than it keeps
    // Its bytes as they were read, a piece for each generation in turn.
    struct Piece {
        std::uint64_t gen;
        std::size_t size;
        bool suspect; // it may hold bytes of a caller gone before its generation
        bool told;    // a write was told at one of its counts: a writer's turn
    };
    Piece pieces[pieces_max] = {};
    int n_pieces = 0;
    bool closed = false; // writers closed, in generations
    std::uint64_t closed_lo = 0, closed_hi = 0;
    std::size_t suspect_left = 0; // bytes still to read of a suspect count
    std::size_t counted_unread = 0; // bytes of the last count still in the pipe
    Writers writers; // the processes that wrote or closed a writing side in it
};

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


} // namespace lanceur_impl

struct lanceur_link {
    char *request_fifo = nullptr;
    char *reply_fifo = nullptr;
    lanceur_options options{};
    lanceur_impl::Log log;
    lanceur_impl::Watch watch;
    int reading = -1; // the reading side the next request comes through, or -1
    bool made = false;
    int stops = -1; // a signalfd of the stops, in every wait
    sigset_t blocked_here{};
    struct sigaction old_pipe {};
    bool signals_taken = false; // the stops blocked and SIGPIPE ignored, to put back
    bool abandoned = false; // a caller answered -1 for a request it stalled on
    std::uint64_t abandoned_gen = 0;
    lanceur_impl::Request r;
    lanceur_impl::Caller bound;
    std::size_t command_at = 0;
};

namespace lanceur_impl {

// A stop is pending: a wait that finds a descriptor ready returns without it.
bool stop_pending(const lanceur_link &l);
// Waits for `events` on fd (-1: none) for at most timeout_ms (negative: no
// limit) or until a stop: 1 ready, 0 timed out, -1 with EINTR on a stop.
int wait_for(const lanceur_link &l, int fd, short events, int timeout_ms);
// Users other than the request FIFO's owner may write it now.
bool others_may_write(const lanceur_link &l);
// The writers' closes so far are this request's.
void close_request(Watch &w, Request &r);
// Reads the next request into l.r.
void read_next(lanceur_link &l);
// Binds the request read to its caller and judges it. True when it is a
// command for the program, bound; otherwise it has been dealt with.
bool take_request(lanceur_link &l);
// Writes the reply to the caller and closes its FIFO; 0 or the errno.
int write_answer(const lanceur_link &l, const Caller &caller, const char *reply, std::size_t size);
// Lets the caller go with no answer.
void let_go(Caller &caller);

} // namespace lanceur_impl

#endif
