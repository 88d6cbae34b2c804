// Entry of the widget tests: one application object for the whole program, the interface in
// Polish, then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "AppAPI/L10n.hpp"
#include "skip_report.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    L10n::set_language("pl"); // the tests read the Polish texts
    ::testing::InitGoogleTest(&argc, argv);
    skip_report::install(argv[0]);
    return skip_report::status(RUN_ALL_TESTS());
}
