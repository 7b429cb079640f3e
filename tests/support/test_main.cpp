// The main of the unit tests.  Death tests re-run the test binary for the
// one test, so that the child starts from the program's load-time state
// (the decoder's table and every static buffer) rather than what earlier
// tests left behind.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
