// Linked into the client of a coverage build only: a process that ends by
// _exit (the keeper) or by raise (a run ended by a signal) skips the exit
// handlers that write gcov's counts, so these write them first.
#include <csignal>

extern "C" {
void __gcov_dump();
[[noreturn]] void __real__exit(int status);
int __real_raise(int sig);

[[noreturn]] void __wrap__exit(int status)
{
    __gcov_dump();
    __real__exit(status); // GCOVR_EXCL_LINE: counted after the counts are written
}

int __wrap_raise(int sig)
{
    __gcov_dump();
    return __real_raise(sig); // GCOVR_EXCL_LINE: counted after the counts are written
}
}
