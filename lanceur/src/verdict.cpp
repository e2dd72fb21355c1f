// The link's verdict on a request, from what it gathered alone.
#include "verdict.h"

#include "lanceur.h"

namespace lanceur_impl {

// A caller writes once, in its own turn: a second writer's event in it is
// a writer outside the turns, whose bytes cannot be told from the caller's.
Verdict judge(const Gathered &g)
{
    if (!g.caller || !g.at_path)
        return Verdict::no_caller;
    if (!g.whole || g.lost || g.writers > 1)
        return Verdict::answer_minus_one;
    if (g.size > LANCEUR_COMMAND_MAX)
        return Verdict::too_long;
    return Verdict::carry_out;
}

} // namespace lanceur_impl
