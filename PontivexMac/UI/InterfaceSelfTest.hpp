// The interface self-check (korvan --ui-self-test): every screen of the table in
// InterfaceSelfTest.cpp rendered offscreen on a preview model, in the light and the dark
// appearance, each optionally written as a PNG file. Rendering must never start a session or a
// pairing or change the paused flag. Answers the process status (0 passed, 1 failed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct InterfaceSelfTestOptions {
    // TANDEMDESK_UI_TEST_OUTPUT: where the PNG files go (made with its parents); none writes none.
    std::optional<std::filesystem::path> output;

    static InterfaceSelfTestOptions fromEnvironment();
};

inline constexpr const char* kInterfaceSelfTestFailed = "Mac workspace UI render failed.\n";

// The PNG file names the check writes, in order.
std::vector<std::string> interfaceSelfTestFiles();

// Needs the QApplication.
int runUISelfTest(const InterfaceSelfTestOptions& options);
int runUISelfTest();
