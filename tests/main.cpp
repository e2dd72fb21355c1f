// The tests' entry point.
#include <csignal>

#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char **argv)
{
    // A client that dies before its reply must fail the test, not end it.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SuiteFolder); // gtest owns it
    return RUN_ALL_TESTS();
}
