// ihm is started for every command: its whole cost is one process, counted
// in instructions, which unlike time are the same on every run.
#include <cstdlib>
#include <regex>

#include "harness.h"

namespace {

using Speed = LinkTest;

// At most 60,000 instructions for one quiet exchange, loader and C library
// start-up included, in a caller's usual small environment. Pulling in
// iostream, locale or dynamic linking would each go far past it.
TEST_F(Speed, OneExchangeCostsFewInstructions)
{
    LanceurDemo launcher(dir_, {"-n", "42"});

    Process counted(dir_, "env", {"-i", "PATH=/usr/bin:/bin", "HOME=/home/pi", "LANG=C.UTF-8", "TERM=linux",
                                  IHM_VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null", staged::client(),
                                  "commande"});
    const Outcome o = counted.finish(ms(60000));
    EXPECT_EQ(o.out, "42\n");
    ASSERT_EQ(o.status, 42) << o.err;

    std::smatch m;
    const std::regex collected("Collected : ([0-9]+)");
    ASSERT_TRUE(std::regex_search(o.err, m, collected)) << o.err;
    const long instructions = std::strtol(m[1].str().c_str(), nullptr, 10);
    std::printf("[  counts  ] one exchange: %ld instructions\n", instructions);
    EXPECT_LE(instructions, 60000);

    EXPECT_EQ(launcher.stop().status, 0);
}

} // namespace
