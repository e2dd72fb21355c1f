// liblanceur for C++17: the same link as lanceur.h, whose contract holds
// here word for word, held by an object that closes it when it goes.
#ifndef LANCEUR_HPP
#define LANCEUR_HPP

#include <optional>
#include <string_view>

#include "lanceur.h"

namespace lanceur {

// The options of lanceur.h, with its defaults.
struct Options : lanceur_options {
    Options() : lanceur_options{} { lanceur_options_init(this); }
};

class Link {
public:
    // Opens the link; false as a bool when it could not (errno, and the log, say why).
    Link(const char *request_fifo, const char *reply_fifo, const Options &options = Options())
        : link_(lanceur_open(request_fifo, reply_fifo, &options))
    {
    }
    ~Link() { lanceur_close(link_); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    explicit operator bool() const { return link_ != nullptr; }

    // The next command, bound to its caller, valid until the next call;
    // nothing on a stop (errno EINTR) or a failure.
    std::optional<std::string_view> next()
    {
        const char *command = nullptr;
        std::size_t size = 0;
        if (lanceur_next(link_, &command, &size) != 0)
            return std::nullopt;
        return std::string_view(command, size);
    }
    // Answers it: false when its caller is gone (errno says how).
    bool answer(int value) { return lanceur_answer(link_, value) == 0; }
    // Never waits from now on (true) or waits again (false): false when it
    // cannot; next() then gives nothing with errno EAGAIN while none is whole.
    bool nonblocking(bool on) { return lanceur_nonblocking(link_, on ? 1 : 0) == 0; }
    // What an event loop waits on: readable when next() has something to do.
    int fd() { return lanceur_fd(link_); }
    // Lets it go without an answer.
    void refuse() { (void)lanceur_refuse(link_); } // fails only with nothing bound

private:
    lanceur_link *link_;
};

} // namespace lanceur

#endif
