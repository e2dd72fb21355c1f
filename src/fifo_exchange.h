// One request and reply exchange with the launcher over a pair of FIFOs:
// its four steps, the two FIFO paths, and how a run fails: at once, with
// the exchange's message, saying in the same call what it leaves behind.
#ifndef IHM_FIFO_EXCHANGE_H
#define IHM_FIFO_EXCHANGE_H

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "link.h"

// Request FIFO (ihm->lanceur), created by the launcher.
inline constexpr const char *G_ihm_lanceur_fifo = request_fifo_path;
// Reply FIFO (lanceur->ihm), created and removed by each run.
inline constexpr const char *G_lanceur_ihm_fifo = reply_fifo_path;
// The reply FIFO's name in its folder.
inline constexpr const char *reply_name = base_name(reply_fifo_path);

// A folder's name as a terminated string, made when the program is built,
// so that no run spends a look at the path on it.
template <std::size_t N>
struct FolderName {
    char text[N + 1];
};

template <std::size_t N>
constexpr FolderName<N> folder_name(std::string_view folder)
{
    FolderName<N> name{};
    for (std::size_t i = 0; i < N; ++i)
        name.text[i] = folder[i];
    return name;
}

// The FIFOs' folders.
inline constexpr auto request_folder =
    folder_name<folder_part(request_fifo_path).size()>(folder_part(request_fifo_path));
inline constexpr auto reply_folder = folder_name<folder_part(reply_fifo_path).size()>(folder_part(reply_fifo_path));

// Sends the command, at most cmd_max bytes, and gives back the launcher's
// reply; any failure ends the process with its message and status.
int fifo_exchange(const char *cmd, bool verbose);

// What a failing run leaves at the reply path.
enum class Leaves {
    nothing,     // nothing made, or nothing there that it can tell is its own
    ours,        // its reply FIFO, removed if is_the_fifo_we_made says it is the one there
    to_a_keeper, // the FIFO and the answer owed to it, to a keeper (or removed if none can be had)
};

// Ends the run as the stage says, with the ending signals held, as the
// whole exchange runs.
[[noreturn]] void myexit(int res);
// Says `message` with errno's text, leaves what `leaves` says, and ends the
// run with `res`.
[[noreturn]] void fail(const char *message, int res, Leaves leaves);

// The trace line, with "/v".
inline void trace(bool verbose, const char *line)
{
    if (verbose)
        puts(line);
}

#endif
