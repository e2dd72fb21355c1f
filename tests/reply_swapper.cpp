// reply_swapper FOLDER NAME TARGET [fichier|échange]: the owner of a FIFO
// folder turned against its callers. Each time a file NAME is made in
// FOLDER, it renames a link to TARGET over it at once; with "fichier", it
// renames TARGET itself, a file in FOLDER, over it, once; with "échange",
// it exchanges the two names, once. Says "prêt" once it watches, then
// "échangé" after each swap; runs until killed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr const char *spare = ".reply_swapper";

// The link made ahead, so that the swap is one call.
bool make_spare(int dir, const char *target)
{
    (void)unlinkat(dir, spare, 0); // none left is as good
    return symlinkat(target, dir, spare) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool exchange = argc == 5 && strcmp(argv[4], "échange") == 0;
    const bool file = exchange || (argc == 5 && strcmp(argv[4], "fichier") == 0);
    if (argc != 4 && !file) {
        fputs("usage: reply_swapper FOLDER NAME TARGET [fichier|échange]\n", stderr);
        return 2;
    }
    const char *name = argv[2];
    const char *swapped = file ? argv[3] : spare;
    const int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (dir < 0 || watch < 0 || inotify_add_watch(watch, argv[1], IN_CREATE) < 0 ||
        (!file && !make_spare(dir, argv[3]))) {
        perror("reply_swapper");
        return 1;
    }
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    puts("prêt");
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(watch, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            perror("reply_swapper: read");
            return 1;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *ev + ev->len);
            if (ev->len == 0 || strcmp(ev->name, name) != 0)
                continue;
            if (renameat2(dir, swapped, dir, name, exchange ? RENAME_EXCHANGE : 0) == 0) {
                puts("échangé");
                if (exchange)
                    return 0;
            } else if (!file || errno != ENOENT) // a file goes over once
                perror("reply_swapper: rename");
            if (!file && !make_spare(dir, argv[3]))
                perror("reply_swapper: symlink");
        }
    }
}
