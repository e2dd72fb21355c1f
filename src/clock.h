// The clock the waits are bounded by.
#ifndef IHM_CLOCK_H
#define IHM_CLOCK_H

#include <cstdint>
#include <ctime>

// Now, in ms. In 64 bits: a 32-bit long, as on the board, overflows after
// 24.8 days.
inline std::int64_t now_ms()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

#endif
