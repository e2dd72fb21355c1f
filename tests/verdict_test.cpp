// liblanceur's verdict on a request, judged alone on what the link gathered
// of it: whether it has a caller to answer, came whole, and was written by
// one process. The whole runs are library_test.cpp's.
#include <gtest/gtest.h>

#include "verdict.h"

namespace {

using lanceur_impl::Gathered;
using lanceur_impl::judge;
using lanceur_impl::Verdict;

// The request of a caller still there, whole, of one writer counted.
Gathered own(std::size_t size = 2)
{
    Gathered g;
    g.caller = true;
    g.at_path = true;
    g.whole = true;
    g.size = size;
    g.writers = 1;
    return g;
}

struct Case {
    const char *name;
    Gathered g;
    Verdict verdict;
};

Gathered with(Gathered g, void (*change)(Gathered &))
{
    change(g);
    return g;
}

class Judge : public ::testing::TestWithParam<Case> {};

TEST_P(Judge, GivesACommandOnlyWhereItIsOneCallersWhole)
{
    EXPECT_EQ(judge(GetParam().g), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(, Judge,
    ::testing::Values(
        Case{"own", own(), Verdict::carry_out},
        Case{"empty", own(0), Verdict::carry_out},
        Case{"longest", own(127), Verdict::carry_out},
        Case{"writers_not_counted", with(own(), [](Gathered &g) { g.writers = -1; }), Verdict::carry_out},
        // A close with nothing written, a killed caller's, counts as none.
        Case{"no_writer_told", with(own(0), [](Gathered &g) { g.writers = 0; }), Verdict::carry_out},
        Case{"too_long", own(128), Verdict::too_long},
        Case{"another_writer", with(own(), [](Gathered &g) { g.writers = 2; }), Verdict::answer_minus_one},
        Case{"another_writer_too_long", with(own(300), [](Gathered &g) { g.writers = 2; }), Verdict::answer_minus_one},
        Case{"events_lost", with(own(), [](Gathered &g) { g.lost = true; }), Verdict::answer_minus_one},
        Case{"stalled", with(own(), [](Gathered &g) { g.whole = false; }), Verdict::answer_minus_one},
        Case{"caller_gone", with(own(), [](Gathered &g) { g.at_path = false; }), Verdict::no_caller},
        Case{"no_caller", with(own(), [](Gathered &g) { g.caller = false; g.at_path = false; }), Verdict::no_caller},
        Case{"no_caller_joined", with(own(), [](Gathered &g) { g.caller = false; g.writers = 3; }), Verdict::no_caller}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
