// Root's trust: the walk from "/" to each FIFO folder, one name at a time
// and through no link, judged by trusted_way before the run looks at, makes
// or opens anything in those folders. Every later step uses the folder
// descriptors the walk gives back, never the folders' names.
#include "trust.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"
#include "link.h"
#include "messages.h"
#include "paths.h"
#include "trusted_way.h"

namespace {

constexpr int most_folders = 64;

static_assert(folder_part(G_ihm_lanceur_fifo).size() < PATH_MAX && folder_part(G_lanceur_ihm_fifo).size() < PATH_MAX,
              "a FIFO's folder must fit a path buffer");

// Cuts `path` in place into the names of its folders ("." is judged again
// as itself), and gives back how many there are.
int names_on_the_way(char *path, const char *(&names)[most_folders])
{
    int count = 0;
    char *saved = nullptr;
    for (char *name = strtok_r(path, "/", &saved); name != nullptr; name = strtok_r(nullptr, "/", &saved)) {
        // No way back up: each folder's judge is the one above it. (The
        // root and its names fill at most most_folders places.)
        // GCOVR_EXCL_START: the suite's paths hold no "..", and its folders are not that deep
        if (strcmp(name, "..") == 0 || count + 1 == most_folders) {
            errno = EACCES;
            fail(msg_open_request, status_failure, Leaves::nothing);
        }
        // GCOVR_EXCL_STOP
        names[count++] = name;
    }
    return count;
}

// Opens the folder `name` below `fd` through no link, with `flags`: -1 and
// errno ELOOP where a link stands.
int open_below(int fd, const char *name, int flags)
{
    constexpr int always = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(fd, name, flags | always);
    if (next < 0 && flags != O_PATH && errno == EACCES)
        next = openat(fd, name, O_PATH | always); // a folder we may write but not list
    struct stat st {};
    if (next < 0 && errno == ENOTDIR && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return next;
}

// What the walk sees of `name` from `dir`: whose it is, and its bits.
Seen seen_at(int dir, const char *name, int flags, const char *message, int res)
{
    struct stat st; // read only once the call has filled it
    if (fstatat(dir, name, &st, flags) != 0)
        fail(message, res, Leaves::nothing);
    return {st.st_uid, st.st_mode};
}

// The folder of `fifo` as a path from "/", in `path`, which holds "": a
// relative one starts from the working folder's path.
void folder_from_root(const char *fifo, char (&path)[2 * PATH_MAX + 1], const char *message, int res)
{
    if (fifo[0] != '/' && getcwd(path, PATH_MAX) == nullptr)
        fail(message, res, Leaves::nothing);
    std::size_t len = strlen(path);
    path[len++] = '/';
    const std::string_view folder = folder_part(fifo);
    path[len + folder.copy(path + len, folder.size())] = '\0';
}

// Opens the folder of `fifo` from "/", one name at a time, and judges the
// way from what it holds: each folder is looked at through the descriptor
// the next one is opened from, so nothing can be swapped in between. The
// last folder is opened with `last_flags`, and `last` tells what it is.
// Fails the run with `message` and `res` when a folder cannot be reached,
// with the request open's message when it cannot be trusted (ELOOP for a
// link, EACCES).
int trusted_folder(const char *fifo, int last_flags, Seen &last, const char *message, int res)
{
    char path[2 * PATH_MAX + 1] = "";
    folder_from_root(fifo, path, message, res);
    const char *names[most_folders];
    const int count = names_on_the_way(path, names);

    // The root is looked at by its name, and the first folder opened by its
    // full path: nobody but root can put another root in its place.
    Seen seen[most_folders];
    seen[0] = seen_at(AT_FDCWD, "/", 0, message, res);
    int fd = AT_FDCWD;
    if (count == 0) { // GCOVR_EXCL_START: the suite's FIFOs are not in "/"
        fd = open("/", last_flags | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail(message, res, Leaves::nothing);
    } // GCOVR_EXCL_STOP
    for (int i = 0; i < count; ++i) {
        char first[NAME_MAX + 2] = "/";
        const char *name = i == 0 ? strncat(first, names[0], NAME_MAX) : names[i];
        const int next = open_below(fd, name, i + 1 == count ? last_flags : O_PATH);
        if (next < 0)
            fail(errno == ELOOP ? msg_open_request : message, errno == ELOOP ? status_failure : res, Leaves::nothing);
        seen[i + 1] = seen_at(next, "", AT_EMPTY_PATH, message, res);
        // The folders on the way stay open to the end: closing them would
        // cost a call each and give back nothing a run needs.
        fd = next;
    }
    if (!trusted_way(seen, count + 1)) {
        errno = EACCES;
        fail(msg_open_request, status_failure, Leaves::nothing);
    }
    last = seen[count];
    return fd;
}

} // namespace

Way trust_the_path()
{
    Way way; // root's: its effective user is 0
    // One walk where both FIFOs share a folder. The request FIFO itself is
    // judged at each try to send (request.cpp).
    Seen last{};
    way.trusted = true;
    way.reply_dir = trusted_folder(G_lanceur_ihm_fifo, O_RDONLY, last, msg_create_reply, status_busy);
    way.maker = last.uid;
    way.by_path_only = way.maker != 0;
    way.owner_lists = (last.mode & S_IRUSR) != 0;
    constexpr bool one_folder = folder_part(G_ihm_lanceur_fifo) == folder_part(G_lanceur_ihm_fifo);
    if (one_folder) {
        way.request_dir = way.reply_dir;
        way.request_owner = way.maker;
    } else { // GCOVR_EXCL_START: the builds under test keep both FIFOs in one folder
        way.request_dir = trusted_folder(G_ihm_lanceur_fifo, O_PATH, last, msg_open_request, status_failure);
        way.request_owner = last.uid;
    } // GCOVR_EXCL_STOP
    return way;
}
