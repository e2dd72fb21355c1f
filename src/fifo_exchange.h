// One request and reply exchange with the launcher over a pair of FIFOs.
#ifndef IHM_FIFO_EXCHANGE_H
#define IHM_FIFO_EXCHANGE_H

#include <cstddef>

// The command buffer holds 128 characters, its terminator included.
constexpr std::size_t cmd_max = 127;

// Reply FIFO (lanceur->ihm), created and removed by each run.
extern const char *const G_lanceur_ihm_fifo;

// Sends the command and gives back the launcher's reply; any failure ends
// the process with its message and status.
int fifo_exchange(const char *command, bool verbose);

#endif
