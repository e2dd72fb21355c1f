// The two FIFO paths, under the one name each that the client uses, and
// the parts of them that its steps take, all made when it is built.
#ifndef IHM_PATHS_H
#define IHM_PATHS_H

#include <cstddef>
#include <string_view>

#include "link.h"

// Request FIFO (ihm->lanceur), created by the launcher.
inline constexpr const char *G_ihm_lanceur_fifo = request_fifo_path;
// Reply FIFO (lanceur->ihm), created and removed by each run.
inline constexpr const char *G_lanceur_ihm_fifo = reply_fifo_path;
// The reply FIFO's name in its folder.
inline constexpr const char *reply_name = base_name(G_lanceur_ihm_fifo);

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
    folder_name<folder_part(G_ihm_lanceur_fifo).size()>(folder_part(G_ihm_lanceur_fifo));
inline constexpr auto reply_folder =
    folder_name<folder_part(G_lanceur_ihm_fifo).size()>(folder_part(G_lanceur_ihm_fifo));

#endif
