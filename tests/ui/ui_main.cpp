// Entry of the widget tests: one application object for the whole program, the interface in
// Polish, then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "AppAPI/L10n.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    L10n::set_language("pl"); // the tests read the Polish texts
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
