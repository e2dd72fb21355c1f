// One request and reply exchange with the launcher over a pair of FIFOs.
#ifndef IHM_FIFO_EXCHANGE_H
#define IHM_FIFO_EXCHANGE_H

#include <cstddef>

// The command buffer holds 128 characters, its terminator included.
constexpr std::size_t cmd_max = 127;

// Request FIFO (ihm->lanceur), created by the launcher.
extern const char *const G_ihm_lanceur_fifo;
// Reply FIFO (lanceur->ihm), created and removed by each run.
extern const char *const G_lanceur_ihm_fifo;

// Removes the reply FIFO if this run created it, then ends the process.
[[noreturn]] void myexit(int res);

// The integer at the start of a reply line, by atoi's rules, saturated to
// the int range.
int reply_value(const char *answer);

// Sends the command and gives back the launcher's reply; any failure ends
// the process through myexit.
int fifo_exchange(const char *command, bool verbose);

#endif
