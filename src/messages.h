// Every text and status the client shows.
//
// Callers and scripts match these bytes exactly, the misspelling "ouveture"
// and the blank before a colon included: do not correct them.
#ifndef IHM_MESSAGES_H
#define IHM_MESSAGES_H

// Exit statuses of the client's own failures; a success exits with the answer.
constexpr int status_busy = 1;     // the reply FIFO cannot be made, or the link is busy
constexpr int status_failure = -1; // seen as 255

// On standard output: the command line refused.
constexpr const char *msg_arg_count = "Erreur: nombre d'arguments incorrect";
constexpr const char *msg_too_long = "Erreur: commande trop longue (127 octets au plus)";

// On standard error, in perror's form: the text, ": " and the system's.
constexpr const char *msg_create_reply = "Erreur de création lanceur->ihm FIFO";
constexpr const char *msg_open_request = "Erreur ouveture fifo ihm->lanceur ";
constexpr const char *msg_write_request = "Erreur écriture fifo ihm->lanceur";
constexpr const char *msg_open_reply = "Erreur ouveture fifo lanceur->ihm";
constexpr const char *msg_read_reply = "Erreur lecture fifo lanceur->ihm";
constexpr const char *msg_write_result = "Erreur écriture résultat";

// The trace, with "/v", on standard output.
constexpr const char *trace_created = "Fifo lanceur->ihm créée";
constexpr const char *trace_request_open = "Fifo ihm->lanceur ouverte => écriture";
constexpr const char *trace_arguments = "Arguments: %s\n";
constexpr const char *trace_request_closed = "Fifo ihm->lanceur fermée";
constexpr const char *trace_reply_open = "Fifo lanceur->ihm ouverte => attente réception";
constexpr const char *trace_read = "\r\nLu dans fifo lanceur->ihm: %s";
constexpr const char *trace_reply_closed = "Fifo lanceur->ihm fermée";
constexpr const char *trace_unlink = "Unlink fifo lanceur->ihm";

// The result line.
constexpr const char *result_traced = "Return = %d\n";
constexpr const char *result_quiet = "%d\n";

#endif
