#include "fifo_exchange.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const G_ihm_lanceur_fifo = IHM_LANCEUR_FIFO;
const char *const G_lanceur_ihm_fifo = LANCEUR_IHM_FIFO;

namespace {

constexpr const char *create_error = "Erreur de création lanceur->ihm FIFO";

// Set once this run has made the reply FIFO: only then is it ours to remove.
bool G_fifo_created = false;

void trace(bool verbose, const char *line)
{
    if (verbose)
        puts(line);
}

// Clients take turns through a lock on the directory of the reply FIFO.
// The descriptor stays open, so the system drops the lock when the process
// ends, however it ends. Returns false when no lock can be had there.
bool lock_reply_dir()
{
    const std::string_view path = G_lanceur_ihm_fifo;
    const std::size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "."
                               : slash == 0                      ? "/"
                                                                 : path.substr(0, slash);
    char name[PATH_MAX];
    if (dir.size() >= sizeof name)
        return false;
    dir.copy(name, dir.size());
    name[dir.size()] = '\0';

    const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        // Another run holds the link, so the reply path is taken.
        errno = EEXIST;
        perror(create_error);
        myexit(1);
    }
    (void)close(fd); // a file system without locks: nothing held, nothing lost
    return false;
}

bool is_fifo(const char *path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

void create_reply_fifo(bool verbose)
{
    const bool locked = lock_reply_dir();
    int rc = mkfifo(G_lanceur_ihm_fifo, 0644);
    // Under the lock, a FIFO already standing here was left by a run that
    // died; anything else at the path is not ours and stays.
    if (rc != 0 && errno == EEXIST && locked && is_fifo(G_lanceur_ihm_fifo))
        rc = unlink(G_lanceur_ihm_fifo) == 0 ? mkfifo(G_lanceur_ihm_fifo, 0644) : -1;
    if (rc != 0) {
        perror(create_error);
        myexit(1);
    }
    G_fifo_created = true;
    trace(verbose, "Fifo lanceur->ihm créée");
}

void send_request(const char *command, bool verbose)
{
    char cmd[cmd_max + 1];

    int fd_fifo = open(G_ihm_lanceur_fifo, O_WRONLY);
    if (fd_fifo < 0) {
        perror("Erreur ouveture fifo ihm->lanceur ");
        myexit(-1);
    }
    trace(verbose, "Fifo ihm->lanceur ouverte => écriture");

    const std::size_t len = strnlen(command, cmd_max);
    memcpy(cmd, command, len);
    cmd[len] = '\0';
    if (verbose)
        printf("Arguments: %s\n", cmd);

    // A launcher that closed its end must not kill us with the reply FIFO
    // still standing: the write then fails with EPIPE instead.
    (void)signal(SIGPIPE, SIG_IGN); // cannot fail for SIGPIPE
    FILE *fichier = fdopen(fd_fifo, "w");
    bool written = fichier != nullptr && fputs(cmd, fichier) != EOF;
    // Closing flushes the text in one write and ends the request.
    if (fichier != nullptr)
        written = fclose(fichier) == 0 && written;
    if (!written) {
        perror("Erreur écriture fifo ihm->lanceur");
        myexit(-1);
    }
    trace(verbose, "Fifo ihm->lanceur fermée");
}

int receive_reply(bool verbose)
{
    char answer[128];

    // Holding a writing side ourselves, the open returns at once and the
    // read can never see end-of-file from the launcher closing early.
    int fd_fifo = open(G_lanceur_ihm_fifo, O_RDWR);
    if (fd_fifo < 0) {
        perror("Erreur ouveture fifo lanceur->ihm");
        myexit(-1);
    }
    trace(verbose, "Fifo lanceur->ihm ouverte => attente réception");

    FILE *fichier = fdopen(fd_fifo, "r");
    if (fichier == nullptr || fgets(answer, sizeof answer, fichier) == nullptr) {
        // Nothing at all came: only something other than our FIFO does that.
        if (fichier != nullptr && !ferror(fichier))
            errno = ENODATA;
        perror("Erreur lecture fifo lanceur->ihm");
        myexit(-1);
    }
    if (verbose)
        printf("\r\nLu dans fifo lanceur->ihm: %s", answer);

    const int res = reply_value(answer);
    (void)fclose(fichier); // read side only: the answer is already ours
    trace(verbose, "Fifo lanceur->ihm fermée");
    return res;
}

} // namespace

[[noreturn]] void myexit(int res)
{
    if (G_fifo_created)
        (void)unlink(G_lanceur_ihm_fifo); // gone already is just as good
    exit(res);
}

int reply_value(const char *answer)
{
    // strtoll parses as atoi does and saturates beyond 64 bits; the rest
    // saturates here, as a 32-bit long does on the board.
    const long long value = strtoll(answer, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

int fifo_exchange(const char *command, bool verbose)
{
    create_reply_fifo(verbose);
    send_request(command, verbose);
    const int res = receive_reply(verbose);

    trace(verbose, "Unlink fifo lanceur->ihm");
    (void)unlink(G_lanceur_ihm_fifo); // a leftover is healed by the next run
    return res;
}
