// bench_spawn: runs a program N times, one run after another, and prints
// the median and 99th-percentile wall time of one run, in microseconds.
// Given several programs, separated by --, it runs them in turn, one run
// of each per round, so that a change of the machine's load weighs on all
// of them alike, and prints one line for each, in their order.
// Every run must end with the expected status, or the bench stops.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

struct Program {
    int expected;
    char **argv; // ends at the next "--", set to a null pointer
    std::vector<double> us;
};

// One timed run of a program; false, told, if it did not end as expected.
bool time_one_run(Program &p, const posix_spawn_file_actions_t *fa, long round)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, p.argv[0], fa, nullptr, p.argv, environ);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid) {
        fprintf(stderr, "bench_spawn: %s: %s\n", p.argv[0], strerror(rc != 0 ? rc : errno));
        return false;
    }
    p.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != p.expected) {
        fprintf(stderr, "bench_spawn: run %ld of %s ended with status %d, not %d\n", round + 1, p.argv[0],
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, p.expected);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *usage = "usage: bench_spawn N EXPECTED_STATUS PROGRAM [ARG...] [-- EXPECTED_STATUS PROGRAM [ARG...]]...\n";
    if (argc < 4) {
        fputs(usage, stderr);
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    if (n <= 0) {
        fputs("bench_spawn: N must be positive\n", stderr);
        return 2;
    }
    std::vector<Program> programs;
    for (int i = 2; i < argc;) {
        if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0) {
            fputs(usage, stderr);
            return 2;
        }
        programs.push_back({atoi(argv[i]), argv + i + 1, {}});
        int end = i + 1;
        while (end < argc && strcmp(argv[end], "--") != 0)
            ++end;
        argv[end] = nullptr; // argv[argc] is one already
        i = end + 1;
    }

    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0 || posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) != 0) {
        fputs("bench_spawn: cannot set the runs' standard output\n", stderr);
        return 1;
    }
    for (long round = 0; round < n; ++round)
        for (Program &p : programs)
            if (!time_one_run(p, &fa, round))
                return 1;
    (void)posix_spawn_file_actions_destroy(&fa); // the runs are over

    for (Program &p : programs) {
        std::sort(p.us.begin(), p.us.end());
        const auto at = [&](double q) { return p.us[static_cast<std::size_t>(q * static_cast<double>(p.us.size() - 1))]; };
        printf("%.0f %.0f\n", at(0.5), at(0.99));
    }
    return 0;
}
