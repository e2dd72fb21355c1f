// The one ordered source the link decides from: a watch of the FIFOs'
// folders for its whole life, in which its own steps stand as marks.
#ifndef LANCEUR_WATCH_H
#define LANCEUR_WATCH_H

#include <cstddef>
#include <cstdint>

#include <sys/inotify.h>
#include <sys/types.h>

namespace lanceur_impl {

// Says a line through the program's log.
struct Log {
    void (*line)(void *context, const char *text) = nullptr;
    void *context = nullptr;
    void say(const char *format, ...) const __attribute__((format(printf, 2, 3)));
};

// A mark is a write into a private pipe, watched by the same watch, so it
// stands in the one queue between what came before the step and what came
// after. Every change at the reply path starts a new generation of it; a
// caller writes its request while its FIFO stands there, and its FIFO goes
// only once its bytes have been read (the next caller waits for that), so
// the bytes in the pipe at any moment are of the generation standing there.
// A caller that may not read the request FIFO cannot wait for that, and a
// keeper that gives up removes its caller's FIFO all the same: so the
// request FIFO's own writes are watched too, and bytes written before a
// change at the reply path and not counted before it are suspect.
struct Watch {
    int fd = -1;
    int request_wd = -1;
    int reply_wd = -1;
    int marks[2] = {-1, -1}; // the private pipe, read and write ends
    int mark_wd = -1;
    int fifo_wd = -1; // the request FIFO itself, for its writes
    const char *request_name = nullptr;
    const char *reply_name = nullptr;
    std::uint64_t gen = 0; // the reply path's generation as of the last mark
    // Writers of the request FIFO that closed since the last request ended,
    // and the generations they closed in.
    bool closed = false;
    std::uint64_t closed_lo = 0;
    std::uint64_t closed_hi = 0;
    // Writes into the request FIFO seen, and those whose bytes a count has
    // taken in since; suspect once the reply path changed between the two.
    // A write's event is queued just after its bytes, so a count can take
    // them in first: settled is then ahead of writes until it comes.
    std::uint64_t writes = 0;
    std::uint64_t settled = 0;
    bool suspect = false;
    // Events read but not taken in yet: those after the last mark.
    alignas(inotify_event) char buf[4096];
    ssize_t len = 0;
    ssize_t at = 0;
    // The request FIFO's writers as the kernel tells them apart (fanotify),
    // or -1 where it does not for us.
    int writers_fd = -1;
};

// The writers of the request FIFO counted so far. Each process's writes
// come as events of its own, never merged with another process's: a
// process that writes once, as a caller does, counts once.
// Where the kernel tells their processes, as to a launcher of root's, their
// users too (every one a process is of: real, effective, saved,
// file-system), as they are when they are counted.
struct Users {
    static constexpr int max = 8;
    uid_t ids[max] = {};
    int n = 0;
    bool untold = false; // a process told, gone before its users were read
};
struct Writers {
    int writes = 0; // events with a write in them
    bool lost = false; // events lost: they cannot be counted
    Users wrote;       // of the processes that wrote
    // Of those that closed a writing side with no write told: a caller
    // killed before writing, or a writer whose writes raise no event (the
    // kernel's asynchronous writes, io_submit, do not). A writer's own
    // close, told apart from its write, is not one of them.
    Users closed_only;
    pid_t wrote_pids[Users::max] = {}; // the processes that wrote, as far as kept
    int n_wrote_pids = 0;
};

// The watch of both FIFOs' folders; false, with errno, when it cannot be
// had: without it no caller could be told from another.
bool watch_fifos(Watch &w, const char *request_fifo, const char *reply_fifo);
void drop(Watch &w);
// Adds the request FIFO held through `fd` to the watch, for its writes.
bool watch_writes(Watch &w, int fd);

// Counts the request FIFO, held through `fd`, by its writers; false, with
// errno, where the kernel cannot (fanotify before Linux 5.13 for a user).
bool watch_writers(Watch &w, int fd);
// Takes in the writers' events queued so far, if they are counted.
void count_writers(Watch &w, Writers &into);

// Puts a mark in the queue and takes in everything before it, and nothing
// after: on return, w.gen is the reply path's generation at the mark.
void mark(Watch &w, const Log &log);

// The last part of a path: the name relative to its folder.
const char *base_name(const char *path);

} // namespace lanceur_impl

#endif
