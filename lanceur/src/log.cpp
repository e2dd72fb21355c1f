// The link's log: one line at a time, to the program's callback or to
// standard error. It is the only output the library makes but answers.
#include <cstdarg>
#include <cstdio>

#include "state.h"

namespace lanceur_impl {

// printf's form, through vsnprintf: the library takes nothing of the C++
// run time, so that C programs link it.
void Log::say(const char *format, ...) const // NOLINT(cert-dcl50-cpp)
{
    char text[640];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args); // a longer line is cut, not lost
    va_end(args);
    if (line != nullptr)
        line(context, text);
    else
        (void)fprintf(stderr, "lanceur: %s\n", text); // a log that cannot be written is no reason to stop
}

} // namespace lanceur_impl
