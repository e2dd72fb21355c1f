// bench_spawn: runs a program N times, one run after another, and prints
// the median and 99th-percentile wall time of one run, in microseconds.
// Every run must end with the expected status, or the bench stops.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fputs("usage: bench_spawn N EXPECTED_STATUS PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    const int expected = atoi(argv[2]);
    if (n <= 0) {
        fputs("bench_spawn: N must be positive\n", stderr);
        return 2;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[3], &fa, nullptr, argv + 3, environ);
        int status = 0;
        if (rc != 0 || waitpid(pid, &status, 0) != pid) {
            perror(argv[3]);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
            fprintf(stderr, "bench_spawn: run %ld of %s ended with status %d, not %d\n", i + 1, argv[3],
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, expected);
            return 1;
        }
    }
    posix_spawn_file_actions_destroy(&fa);

    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    printf("%.0f %.0f\n", at(0.5), at(0.99));
    return 0;
}
