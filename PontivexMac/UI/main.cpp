// The korvan executable. Command-line modes are looked for first, anywhere in the argument list;
// a mode runs and its status becomes the process's exit status.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include <QApplication>

#include "UI/LayoutSelfTest.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto given = [&](std::string_view flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };

    if (given("--layout-self-test")) {
        QApplication app(argc, argv);
        return runLayoutSelfTest();
    }

    std::fprintf(stderr, "korvan: this build has no interface yet; try --layout-self-test\n");
    return 2;
}
