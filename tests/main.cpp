// The test programs' entry: GoogleTest's own options, then the choice of the
// tool to test (see take_tool_option).
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (!restock_test::take_tool_option(argv[i])) {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
