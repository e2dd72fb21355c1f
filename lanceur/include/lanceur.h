/* liblanceur: the launcher's side of ihm's FIFO link, for C, C++ (see
 * lanceur.hpp) and anything that calls C, such as Python (its module
 * lanceur).
 *
 * The contract, which callers such as ihm rely on:
 * - A caller makes its own reply FIFO, writes its command (at most
 *   LANCEUR_COMMAND_MAX bytes, no terminator) into the request FIFO and
 *   closes it, then reads one line, "N\n", from its reply FIFO.
 * - lanceur_open makes the request FIFO if nothing stands at the path (with
 *   `mode`), and removes it at lanceur_close. It takes an existing FIFO only
 *   if it is the launcher's user's or root's (else EPERM), and refuses a
 *   path that names anything but a FIFO. From then on a reading side is
 *   open at every moment, so a caller never meets EPIPE.
 * - Turns, which a caller asks for and the link grants, so that both hold
 *   the fact that a request is the caller's:
 *   - the request FIFO bears the sticky and set-group-ID bits while the link
 *     serves it (one it found gets its mode back at lanceur_close);
 *   - a caller asks for its turn with its writing side of the request FIFO
 *     open: it sets the set-group-ID bit of its reply FIFO, and the
 *     set-user-ID bit, which says it takes turns;
 *   - a FIFO that takes turns is never bound outside a turn, before or
 *     after its own;
 *   - the link grants the turn once it has finished every earlier request
 *     and nothing is left unread: it opens that FIFO for writing, locks it
 *     (below), clears the set-group-ID bit and writes one byte,
 *     LANCEUR_TURN_BYTE;
 *   - a caller that finds its FIFO neither marked nor locked asks again;
 *   - the caller writes only once it has read that byte, so the link holds
 *     its FIFO from before its first byte to its answer.
 * - A caller that asks for no turn (its FIFO unmarked) is served as it
 *   comes: its request, once read, is bound to the FIFO that stood at the
 *   reply path as it began, if it still does. Such a request is never
 *   bound to a FIFO that asks for a turn.
 * - lanceur_next gives the next command: lanceur_answer then writes "N\n"
 *   to its caller alone, and only while the same FIFO still stands at the
 *   reply path. A request whose caller is gone is not given, and logged.
 * - Where the kernel tells the request FIFO's writers apart (fanotify), a
 *   request in which more than one process wrote or closed a writing side
 *   is not given: its caller is answered -1. Where it does not, lanceur_open
 *   logs so if others than its owner may write the FIFO.
 * - Every wait on a caller is bounded by `wait_ms`: to open its FIFO, to
 *   finish its request, to read its answer. A caller that stalls
 *   mid-request past it is answered -1 and its command is not given.
 * - The signals in `stops` end any wait: lanceur_next then fails with EINTR
 *   and the signal stays pending. The request in hand is kept: the next
 *   lanceur_next goes on with it, in its turn, with its time bound running.
 *   The stops are blocked from lanceur_open to lanceur_close, which unblocks
 *   those it blocked, so that a signal left pending is then delivered.
 *   SIGPIPE is ignored meanwhile.
 * - Signs of life, for a waiting caller:
 *   - for its whole life the link holds an open file description read lock
 *     (F_OFD_SETLK, F_RDLCK, whole file) on the request FIFO, unless a
 *     writer holds a lock there first: it then serves, and logs so;
 *   - from the grant of a turn, or the binding of a request outside one,
 *     until the answer or the refusal, it holds an OFD write lock (F_WRLCK,
 *     whole file) on that caller's reply FIFO, through the descriptor it
 *     answers through. A caller tests it with F_OFD_GETLK on its own.
 *   - So a caller that has its turn knows, from then on, that the link that
 *     has its command is alive: the lock goes when it dies.
 * - Readiness: where NOTIFY_SOCKET is set (not empty), lanceur_open sends
 *   "READY=1" to that socket, as systemd's sd_notify does. It sends it as
 *   one datagram, once the request FIFO is there and read and the folder
 *   watched. The socket is a path, or an abstract name after '@'. A
 *   failure to send is only logged.
 * - Event loops: a link made not to block (lanceur_nonblocking) never
 *   waits in lanceur_next; lanceur_fd tells the loop when to call again.
 * - Threads: lanceur_open blocks the stops in its own thread alone. Block
 *   them in every other thread too (create threads after lanceur_open, or
 *   block them first with pthread_sigmask): a thread that lets one in is
 *   given it, by its handler or its default action, and no wait ends.
 * - One link serves one request at a time; a link is not shared between
 *   threads. Functions that fail return -1 (or NULL) and set errno.
 */
#ifndef LANCEUR_H
#define LANCEUR_H

/* This header's version, the library's: lanceur/CMakeLists.txt checks it
   against its project's. */
#define LANCEUR_VERSION_MAJOR 1
#define LANCEUR_VERSION_MINOR 1
#define LANCEUR_VERSION_PATCH 0
#define LANCEUR_VERSION "1.1.0"

#include <signal.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest command a caller sends; a longer one is never given. */
#define LANCEUR_COMMAND_MAX 127
/* The byte that grants a caller its turn, first in its reply FIFO. */
#define LANCEUR_TURN_BYTE '\0'

struct lanceur_options {
    unsigned int mode; /* of a request FIFO the link makes: 0620 */
    int wait_ms;       /* bound on each wait on a caller: 3000 */
    sigset_t stops;    /* signals that end a wait: INT, TERM and HUP */
    /* Where the link says why it refused something, one line at a time,
       without its newline: standard error, after "lanceur: ", if NULL. */
    void (*log)(void *context, const char *line);
    void *log_context;
};

typedef struct lanceur_link lanceur_link;

/* What the shared library gives to programs; nothing else of it shows. */
#define LANCEUR_API __attribute__((visibility("default")))

/* Fills `options` with the defaults above. */
LANCEUR_API void lanceur_options_init(struct lanceur_options *options);

/* Opens the link; `options` NULL for the defaults. NULL on failure, logged. */
LANCEUR_API lanceur_link *lanceur_open(const char *request_fifo, const char *reply_fifo, const struct lanceur_options *options);

/* Waits for the next command, bound to its caller: *command points to its
   *size bytes, followed by a '\0', until the next call on the link. A
   command not answered yet is refused first. -1 with EINTR on a stop, the
   request in hand kept for the next call. */
LANCEUR_API int lanceur_next(lanceur_link *link, const char **command, size_t *size);

/* With `on` not 0, lanceur_next never waits: it gives a command, or fails
   with EAGAIN while none is whole, every bound on a caller running on
   across calls. With 0, it waits again, as from lanceur_open. 0, or -1
   when what lanceur_fd needs cannot be made. */
LANCEUR_API int lanceur_nonblocking(lanceur_link *link, int on);

/* A descriptor for poll, epoll, select or an event loop, the link's for its
   life (do not close it): readable once the link has something to do, its
   time bounds included, after a lanceur_next that failed with EAGAIN. Call
   lanceur_next again, until EAGAIN, when it is readable; it tells nothing
   while a command is held. -1 when it cannot be made. */
LANCEUR_API int lanceur_fd(lanceur_link *link);

/* Answers the bound command with `value`: 0, or -1 when the caller is gone
   (EPIPE, ESTALE: another FIFO at the reply path) or did not read in time. */
LANCEUR_API int lanceur_answer(lanceur_link *link, int value);

/* Lets the bound command go without an answer. */
LANCEUR_API int lanceur_refuse(lanceur_link *link);

/* Refuses a bound command, removes what the link made, frees it. */
LANCEUR_API void lanceur_close(lanceur_link *link);

#ifdef __cplusplus
}
#endif

#endif
