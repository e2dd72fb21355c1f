// One request and reply exchange with the launcher over a pair of FIFOs.
#ifndef IHM_FIFO_EXCHANGE_H
#define IHM_FIFO_EXCHANGE_H

// Sends the command, at most cmd_max bytes, and gives back the launcher's
// reply; any failure ends the process with its message and status.
int fifo_exchange(const char *cmd, bool verbose);

#endif
