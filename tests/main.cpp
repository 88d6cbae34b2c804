// Entry of every test program but the widget tests'.
#include <gtest/gtest.h>

#include "skip_report.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    skip_report::install(argv[0]);
    return skip_report::status(RUN_ALL_TESTS());
}
