// The korvan executable's self-check modes as a user starts them: the exit statuses, the exact
// lines, the environment they read, which mode wins when several are given, and every PNG file of
// the interface check (written to <build>/ui-renders/self-test, to be looked at).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <QProcess>
#include <QProcessEnvironment>

#include "App/AppSelfTest.hpp"
#include "Platform/TemporaryDirectory.hpp"
#include "UI/InterfaceSelfTest.hpp"

namespace fs = std::filesystem;

namespace {

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built korvan with args under Qt's offscreen platform and waits up to two minutes. The
// three TANDEMDESK variables are first removed from the inherited environment, so the child sees
// only the ones a test passes in env.
Finished korvan(const QStringList& args, const std::map<QString, QString>& env = {}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* name : {"TANDEMDESK_UI_TEST_OUTPUT", "TANDEMDESK_APP_TRUST_TEST_JSON",
                             "TANDEMDESK_APP_TRUST_EXPECT_ACTIVE"})
        environment.remove(name);
    for (const auto& [name, value] : env)
        environment.insert(name, value);
    process.setProcessEnvironment(environment);
    process.start(QString(PX_BINARY_DIR) + "/korvan", args);
    // A run that has not finished in time answers a default Finished: status -1 and empty output,
    // which fails every check of a 0 or 1 status.
    if (!process.waitForFinished(120000)) return {};
    Finished run;
    // A crash gives -1 instead of its exit code, so it can never pass as a success or as the
    // expected failure status 1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// Lines that are not Qt's own notices about the offscreen platform.
std::string ownLines(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    // rfind(prefix, 0) matches only at the start of the line. Every kept line gets a "\n",
    // including a last line that had none.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("This plugin does not support", 0) != 0 &&
            line.rfind("QStandardPaths:", 0) != 0)
            kept += line + "\n";
    return kept;
}

} // namespace

TEST(KorvanModes, AppSelfTestPrintsItsLineAndReadsTheTrustEnvironment) {
    const Finished plain = korvan({"--app-self-test"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, kAppSelfTestPassed);

    auto scratch = platform::TemporaryDirectory::create("px-modes-");
    ASSERT_TRUE(scratch);
    const fs::path list = scratch->path() / "trust.json";
    // A one-entry trust list: a device id of 64 'C' characters in the state active.
    std::ofstream(list) << R"([{"device_id":")" << std::string(64, 'C')
                        << R"(","state":"active"}])";
    const QString path = QString::fromStdString(list.string());

    const Finished expected =
        korvan({"--app-self-test"}, {{"TANDEMDESK_APP_TRUST_TEST_JSON", path},
                                     {"TANDEMDESK_APP_TRUST_EXPECT_ACTIVE", "1"}});
    EXPECT_EQ(expected.status, 0);
    EXPECT_EQ(expected.out, kAppSelfTestPassed);

    // Same list without EXPECT_ACTIVE: the active entry is now unexpected. The check fails with
    // status 1 and prints nothing on either stream.
    const Finished unexpected =
        korvan({"--app-self-test"}, {{"TANDEMDESK_APP_TRUST_TEST_JSON", path}});
    EXPECT_EQ(unexpected.status, 1);
    EXPECT_EQ(unexpected.out, "");
    EXPECT_EQ(unexpected.err, "");

    // Overwrites the list with text that is not JSON. With EXPECT_ACTIVE set, this failure does
    // print the failed line, on stderr.
    std::ofstream(list) << "not json";
    const Finished broken =
        korvan({"--app-self-test"}, {{"TANDEMDESK_APP_TRUST_TEST_JSON", path},
                                     {"TANDEMDESK_APP_TRUST_EXPECT_ACTIVE", "1"}});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, kAppSelfTestFailed);
}

TEST(KorvanModes, InterfaceCheckWinsAndAnUnwritableFolderFails) {
    auto scratch = platform::TemporaryDirectory::create("px-modes-");
    ASSERT_TRUE(scratch);
    const fs::path file = scratch->path() / "a-file";
    std::ofstream(file) << "x";
    // Below a regular file no folder can be made, whoever runs the test.
    const Finished run = korvan(
        {"--app-self-test", "--ui-self-test"},
        {{"TANDEMDESK_UI_TEST_OUTPUT", QString::fromStdString((file / "renders").string())}});
    // Both modes were asked for, and only the interface check ran: its unwritable folder decides
    // the status.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, ""); // neither the app check's line nor the interface check's
    // ownLines drops Qt's offscreen notices, so only korvan's own failure line is compared.
    EXPECT_EQ(ownLines(run.err), kInterfaceSelfTestFailed);
}

TEST(KorvanModes, InterfaceCheckWritesEveryScreen) {
    const fs::path folder = fs::path(PX_BINARY_DIR) / "ui-renders" / "self-test" / "nested";
    // Removes the whole self-test folder, not just nested, so files from an earlier run cannot
    // satisfy the size checks. The extra nested level also checks that missing parent folders get
    // created.
    fs::remove_all(folder.parent_path());
    const Finished run =
        korvan({"--ui-self-test"},
               {{"TANDEMDESK_UI_TEST_OUTPUT", QString::fromStdString(folder.string())}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Mac workspace UI passed"), std::string::npos);
    // The only newline is the last character, so stdout holds exactly one line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1); // one line
    const auto files = interfaceSelfTestFiles();
    EXPECT_EQ(files.size(), 35u);
    // fs::file_size throws for a missing file, so an unwritten screen fails the test as well as an
    // empty one.
    for (const auto& name : files)
        EXPECT_GT(fs::file_size(folder / name), 0u) << name;
}
