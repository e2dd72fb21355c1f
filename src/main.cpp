// ihm: sends one command to the launcher and hands back its answer. Here
// only the command line, the standard descriptors and the result line: the
// link is left to fifo_exchange.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>

#include "fifo_exchange.h"
#include "link.h"
#include "messages.h"

namespace {

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// A standard descriptor left closed by the caller would be taken by a FIFO,
// and the trace or a message would go into it: /dev/null takes its place.
bool open_standard_descriptors()
{
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // One call tells of all three; should it fail, one call each.
    const bool told = poll(fds, 3, 0) >= 0;
    for (int fd = 0; fd < 3; ++fd)
        if ((told ? (fds[fd].revents & POLLNVAL) != 0 : is_closed(fd)) && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

// Our own buffer for standard output: the C library would ask the system
// what the output is, to size one.
char G_out[BUFSIZ];

} // namespace

int main(int argc, char *argv[])
{
    bool verbose = false;
    int res = 0;

    if (!open_standard_descriptors())
        return status_failure; // nowhere to say it
    if (argc < 2 || argc > 3) {
        puts(msg_arg_count);
        return status_failure;
    }
    if (strlen(argv[1]) > cmd_max) {
        puts(msg_too_long);
        return status_failure;
    }
    if (argc == 3 && strcasecmp(argv[2], "/v") == 0)
        verbose = true;
    // Each trace line leaves at once, even into a pipe: it shows where a run
    // waits. (Before any output, with a buffer of ours, setvbuf cannot fail.)
    (void)setvbuf(stdout, G_out, verbose ? _IOLBF : _IOFBF, sizeof G_out);

    res = fifo_exchange(argv[1], verbose);

    printf(verbose ? result_traced : result_quiet, res);
    // The status still carries the answer; the caller is told it has no line.
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        perror(msg_write_result);
    return res;
}
