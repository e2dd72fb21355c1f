// The client's texts as its callers match them, byte for byte. The tests'
// own copy, not the program's: a text changed there fails a test here.
#ifndef IHM_TESTS_TEXTS_H
#define IHM_TESTS_TEXTS_H

#include <string>

namespace text {

// The command line refused, on standard output.
inline const std::string arg_count = "Erreur: nombre d'arguments incorrect\n";
inline const std::string too_long = "Erreur: commande trop longue (127 octets au plus)\n";

// Failures, on standard error, each followed by the system's text.
inline const std::string create_reply = "Erreur de création lanceur->ihm FIFO: ";
inline const std::string open_request = "Erreur ouveture fifo ihm->lanceur : ";
inline const std::string write_request = "Erreur écriture fifo ihm->lanceur: ";
inline const std::string open_reply = "Erreur ouveture fifo lanceur->ihm: ";
inline const std::string read_reply = "Erreur lecture fifo lanceur->ihm: ";
inline const std::string write_result = "Erreur écriture résultat: ";
inline const std::string busy = create_reply + "File exists\n";

// The trace's lines, in their order.
inline const std::string created = "Fifo lanceur->ihm créée\n";
inline const std::string request_open = "Fifo ihm->lanceur ouverte => écriture\n";
inline const std::string arguments = "Arguments: ";
inline const std::string request_closed = "Fifo ihm->lanceur fermée\n";
inline const std::string reply_open = "Fifo lanceur->ihm ouverte => attente réception\n";
inline const std::string read = "\r\nLu dans fifo lanceur->ihm: ";
inline const std::string reply_closed = "Fifo lanceur->ihm fermée\n";
inline const std::string unlinked = "Unlink fifo lanceur->ihm\n";
inline const std::string result = "Return = ";

} // namespace text

#endif
