// bench_rate: CALLERS callers at once run a client until N of its runs
// have been answered with EXPECTED_STATUS, each caller trying again at once
// when it is turned away as busy (status 1); prints the answers per second
// and how many runs were turned away.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char *argv[])
{
    if (argc < 5) {
        fputs("usage: bench_rate CALLERS N EXPECTED_STATUS PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const long callers = strtol(argv[1], nullptr, 10);
    const long n = strtol(argv[2], nullptr, 10);
    const int expected = atoi(argv[3]);
    if (callers <= 0 || n <= 0) {
        fputs("bench_rate: CALLERS and N must be positive\n", stderr);
        return 2;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    std::atomic<long> left{n};
    std::atomic<long> busy{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long c = 0; c < callers; ++c)
        threads.emplace_back([&] {
            while (!failed && left > 0) {
                pid_t pid = 0;
                int status = 0;
                if (posix_spawn(&pid, argv[4], &fa, nullptr, argv + 4, environ) != 0 ||
                    waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
                    failed = true;
                } else if (WEXITSTATUS(status) == expected) {
                    --left;
                } else if (WEXITSTATUS(status) == 1) {
                    ++busy;
                } else {
                    fprintf(stderr, "bench_rate: a run ended with status %d, not %d\n", WEXITSTATUS(status), expected);
                    failed = true;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&fa);
    if (failed)
        return 1;
    printf("%.0f %ld\n", static_cast<double>(n - left) / s, busy.load());
    return 0;
}
