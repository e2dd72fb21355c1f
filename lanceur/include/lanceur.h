/* liblanceur: the launcher's side of ihm's FIFO link, for C, C++ (see
 * lanceur.hpp) and anything that calls C, such as Python through ctypes.
 *
 * The contract, which callers such as ihm rely on:
 * - A caller makes its own reply FIFO, writes its command (at most
 *   LANCEUR_COMMAND_MAX bytes, no terminator) into the request FIFO and
 *   closes it, then reads one line, "N\n", from its reply FIFO.
 * - lanceur_open makes the request FIFO if nothing stands at the path (with
 *   `mode` exactly, and the sticky bit) and removes it at lanceur_close; it
 *   refuses a path that names anything but a FIFO. From then on a reading
 *   side is open at every moment, so a caller never meets EPIPE.
 * - lanceur_next gives the next command, bound to its caller before the
 *   program works on it: lanceur_answer then writes "N\n" to that caller
 *   alone, and only while the same FIFO still stands at the reply path.
 *   Whose bytes a request holds is told from one ordered source (a watch of
 *   the FIFOs' folder with marks of the library's own); what it cannot tie
 *   to a single live caller it never gives as a command, and logs why.
 *   Where the kernel tells the request FIFO's writers apart (fanotify), a
 *   request of more writers than callers' turns is not given either, its
 *   caller answered -1; to a launcher of root's it tells their users, and
 *   where others than its owner may write the FIFO, a request that another
 *   user than the caller's (or root) wrote alone is not given, nor one with
 *   no write told closed by another user's process (root's too: kernel
 *   workers close any user's files) or by one gone before it was told;
 *   one such a user joined or closed beside the caller's write, or whose
 *   one writer had gone before it was told, is answered -1. Where only
 *   its owner may write the FIFO, writers none of whose users is root or
 *   the caller's opened it before a chmod: their lone request is not
 *   given, and one they joined is answered -1.
 *   Where it does not, lanceur_open logs so if others may write the FIFO.
 * - Every wait on a caller is bounded by `wait_ms`; a caller that stalls
 *   mid-request past it is answered -1 and its command is not given.
 * - The signals in `stops` end any wait: lanceur_next then fails with
 *   EINTR and the signal stays pending. They are blocked from lanceur_open
 *   to lanceur_close, which unblocks those it blocked, so that a signal
 *   left pending is then delivered. SIGPIPE is ignored meanwhile.
 * - Signs of life, for a waiting caller to tell a live launcher from a dead
 *   one: for its whole life the link holds an open file description read
 *   lock (F_OFD_SETLK, F_RDLCK, whole file) on the request FIFO through its
 *   reading side; from the moment a command is bound to its caller until it
 *   is answered or refused, an OFD write lock (F_WRLCK, whole file) on that
 *   caller's reply FIFO through the descriptor it answers through (a caller
 *   tests it with F_OFD_GETLK on its own descriptor); and a request FIFO it
 *   made carries the sticky bit, which outlives it.
 * - One link serves one request at a time; a link is not shared between
 *   threads. Functions that fail return -1 (or NULL) and set errno.
 */
#ifndef LANCEUR_H
#define LANCEUR_H

#include <signal.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest command a caller sends; a longer one is never given. */
#define LANCEUR_COMMAND_MAX 127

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

/* Waits for the next command and binds it to its caller: *command points
   to its *size bytes, followed by a '\0', until the next call on the link.
   A command not answered yet is refused first. -1 with EINTR on a stop. */
LANCEUR_API int lanceur_next(lanceur_link *link, const char **command, size_t *size);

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
