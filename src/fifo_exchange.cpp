// The exchange, in its four steps: the way to the launcher, the reply FIFO,
// the request, the answer. Every failure ends the run on the spot, with
// the exchange's message and the ending signals held, leaving what it says.
#include "fifo_exchange.h"

#include <sys/auxv.h>
#include <unistd.h>

#include "answer.h"
#include "fail.h"
#include "messages.h"
#include "our_fifo.h"
#include "reply_fifo.h"
#include "request_place.h"
#include "send.h"
#include "signals.h"
#include "state.h"
#include "trust.h"

int fifo_exchange(const char *cmd, bool verbose)
{
    // Without the signals' descriptor a stop would leave our FIFO to the
    // next run, or an owed answer to no keeper: nothing is made.
    if (!hold_ending_signals())
        fail(msg_create_reply, status_busy, Leaves::nothing);
    // The effective user as the system set it at exec, which nothing here
    // changes: no call.
    G_signal_state.way = find_the_way(static_cast<uid_t>(getauxval(AT_EUID)));
    const RequestPlace place = find_request_fifo(G_signal_state.way);
    const ReplyFifo made = create_reply_fifo(verbose, place);
    const Sent sent = send_request(cmd, made.reply, made.leftover_fd, place, verbose);
    const int res = receive_reply(sent, place, verbose);

    trace(verbose, trace_reply_closed);
    trace(verbose, trace_unlink);
    remove_reply(); // still open, so still surely ours if it stands there
    // Its read side is left to the exit: the answer is in, nothing can
    // reach anyone through it, and a close would cost a call.
    let_ending_signals_in();
    return res;
}
