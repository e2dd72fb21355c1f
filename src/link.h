// What both ends of the link agree on: the longest line, what tells a FIFO
// one holds open from any other, and the two FIFOs. Included by the client
// and by the stand-in launcher's library.
#ifndef IHM_LINK_H
#define IHM_LINK_H

#include <cstddef>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

// The longest command, and the longest answer line read: each fits a
// buffer of 128 characters with its terminator.
constexpr std::size_t cmd_max = 127;
constexpr std::size_t answer_max = 127;

// The byte a launcher that grants turns writes into a caller's FIFO to
// grant it its turn, before anything else.
constexpr char go_byte = '\0';

// Which FIFO one holds open. While it is held its inode cannot be handed to
// another file, so device and inode tell it from any other. Not its change
// time: every write into the FIFO moves that.
struct FifoId {
    dev_t dev = 0;
    ino_t ino = 0;
};

inline FifoId fifo_id(const struct stat &st) { return {st.st_dev, st.st_ino}; }

inline bool same_fifo(const FifoId &a, const FifoId &b) { return a.dev == b.dev && a.ino == b.ino; }

// The folder part of a path: "." for none, "/" for the root.
constexpr std::string_view folder_part(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The last part of a path: the name a program uses relative to the folder.
constexpr const char *base_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

// The two FIFOs, fixed when a program is built; the stand-in's library
// takes them as arguments instead.
#if defined(IHM_LANCEUR_FIFO) && defined(LANCEUR_IHM_FIFO)
constexpr const char *request_fifo_path = IHM_LANCEUR_FIFO; // ihm->lanceur, created by the launcher
constexpr const char *reply_fifo_path = LANCEUR_IHM_FIFO;   // lanceur->ihm, created and removed by each run
#endif

#endif
