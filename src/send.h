// The command sent: the request FIFO opened, our turn had where the
// launcher grants turns, the command written whole.
#ifndef IHM_SEND_H
#define IHM_SEND_H

#include <sys/stat.h>

#include "request_place.h"

// Sends the command once a launcher reads the request FIFO and can answer
// our FIFO (`reply`, which may replace a dead run's, `leftover_fd`, held
// until then); after it the stage is answer_owed.
Sent send_request(const char *cmd, const struct stat &reply, int leftover_fd, const RequestPlace &place,
                  bool verbose);

#endif
