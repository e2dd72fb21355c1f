// ihm: sends one command to the launcher and hands back its answer.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fifo_exchange.h"

int main(int argc, char *argv[])
{
    bool verbose = false;
    int res = 0;

    if (argc < 2 || argc > 3) {
        puts("Erreur: nombre d'arguments incorrect");
        return -1;
    }
    if (strlen(argv[1]) > cmd_max) {
        puts("Erreur: commande trop longue (127 octets au plus)");
        return -1;
    }
    if (argc == 3 && strcasecmp(argv[2], "/v") == 0) {
        verbose = true;
        // The trace shows where a run waits: each line must leave at once,
        // even into a pipe. A buffer of our own would fail the same way.
        (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }

    res = fifo_exchange(argv[1], verbose);

    printf(verbose ? "Return = %d\n" : "%d\n", res);
    return res;
}
