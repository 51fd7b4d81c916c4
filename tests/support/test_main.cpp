#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Tests talk to child processes over pipes; a peer that exits early must
    // show up as a write error, not kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
