/*
 * Tests MacPermissionAccess, which is built from injected callbacks for reading status, prompting,
 * opening URLs and revealing the application, and whose request and openSettings methods combine
 * those callbacks. Script supplies scripted callbacks that log each call, so tests can check the
 * exact sequence. In these tests a request reads the status, prompts only when the requested
 * permission is missing, opens the settings pane with an anchor (falling back to the plain pane)
 * and then reads again. Other tests check the Polish guide texts, that the English ones differ
 * from them, and the live access against the shared simulated privacy state and URL opener.
 */
#include <gtest/gtest.h>

#include "Adapters/MacPermissions.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/Urls.hpp"

namespace {

// A scripted permission access that records every call.
struct Script {
    // The status is {accessibility, inputMonitoring}. grants decides whether a prompt succeeds.
    explicit Script(MacPermissionStatus initial = {}, bool grants = false)
        : status(initial), prompt_grants(grants) {}
    MacPermissionStatus status;
    bool prompt_grants;
    std::vector<std::string> calls;
    // By default every URL opens; tests replace this to refuse some URLs.
    std::function<bool(const std::string&)> opens = [](const std::string&) { return true; };

    // The braced callbacks fill MacPermissionAccess in order: read, prompt accessibility, prompt
    // monitoring, open, reveal, application URL. They capture this, so the Script must outlive the
    // access it returns.
    MacPermissionAccess access() {
        return {
            [this] {
                calls.push_back("read");
                return status;
            },
            [this] {
                calls.push_back("promptAccessibility");
                // A granted prompt sets the matching flag, so the second read reports it.
                if (prompt_grants) status.accessibility = true;
                return prompt_grants;
            },
            [this] {
                calls.push_back("promptMonitoring");
                if (prompt_grants) status.inputMonitoring = true;
                return prompt_grants;
            },
            [this](const std::string& url) {
                calls.push_back("open " + url);
                return opens(url);
            },
            [this](const std::string& url) { calls.push_back("reveal " + url); },
            "file:///opt/Korvan.app",
        };
    }
};

// Anchors such as Privacy_Accessibility are appended after "?".
const std::string kPane = "x-apple.systempreferences:com.apple.preference.security";

// The permission is already granted, so no prompt happens. The pane still opens, and the status is
// read before and after.
TEST(Permissions, GrantedAccessibilityPromptsNothingButOpensThePane) {
    Script script({true, true});
    auto result = script.access().request(MacPermissionAccess::Kind::accessibility);
    EXPECT_EQ(result.status, (MacPermissionStatus{true, true}));
    EXPECT_TRUE(result.opened);
    EXPECT_EQ(script.calls, (std::vector<std::string>{
                                "read", "open " + kPane + "?Privacy_Accessibility", "read"}));
}

TEST(Permissions, MissingInputMonitoringPromptsOnlyForIt) {
    // Neither permission is held and prompts grant, yet only the monitoring prompt runs.
    Script script({false, false}, true);
    auto result = script.access().request(MacPermissionAccess::Kind::inputMonitoring);
    EXPECT_EQ(result.status, (MacPermissionStatus{false, true})) << "the status read again";
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"read", "promptMonitoring",
                                        "open " + kPane + "?Privacy_ListenEvent", "read"}));
}

TEST(Permissions, DismissedPromptLeavesThePermissionMissing) {
    Script script({false, true}, false);
    auto result = script.access().request(MacPermissionAccess::Kind::accessibility);
    EXPECT_EQ(result.status, (MacPermissionStatus{false, true}));
    // The prompt ran but did not grant, so the second read still shows accessibility missing.
    EXPECT_EQ(script.calls[1], "promptAccessibility");
}

TEST(Permissions, SettingsFallBackToThePaneWithoutAnchor) {
    Script script;
    // Only the plain pane opens, so the anchored URL fails first and the fallback follows it.
    script.opens = [](const std::string& url) { return url == kPane; };
    EXPECT_TRUE(script.access().openSettings("Privacy_Accessibility"));
    EXPECT_EQ(script.calls, (std::vector<std::string>{"open " + kPane + "?Privacy_Accessibility",
                                                      "open " + kPane}));

    script.calls.clear();
    script.opens = [](const std::string&) { return false; };
    auto result = script.access().request(MacPermissionAccess::Kind::inputMonitoring);
    EXPECT_FALSE(result.opened);
    // With every open refused, opened is false after both attempts.
    EXPECT_EQ(script.calls.size(), 5u) << "read, prompt, two opens, read";
}

TEST(Permissions, RevealsTheApplication) {
    Script script;
    script.access().revealApplication();
    EXPECT_EQ(script.calls, (std::vector<std::string>{"reveal file:///opt/Korvan.app"}));
}

// Language is a global setting, so the test ends with "pl" selected again, as it began.
TEST(Permissions, GuideTexts) {
    L10n::set_language("pl");
    EXPECT_EQ(PermissionGuide::accessibility(),
              "Pozwala sterować Makiem ze sparowanego komputera.");
    EXPECT_EQ(PermissionGuide::inputMonitoring(),
              "Pozwala przekazywać ruch i klawisze na sparowany komputer. Treść wejścia nie jest "
              "zapisywana.");
    EXPECT_EQ(PermissionGuide::footnote(),
              "Status sprawdza się automatycznie. Bez obu zgód sterowanie pozostaje lokalne.");
    L10n::set_language("en");
    // The English texts must contain neither word taken from the Polish texts.
    for (const std::string& text :
         {PermissionGuide::accessibility(), PermissionGuide::inputMonitoring(),
          PermissionGuide::footnote()}) {
        EXPECT_TRUE(text.find("Pozwala") == std::string::npos &&
                    text.find("Status") == std::string::npos)
            << "untranslated: " << text;
    }
    L10n::set_language("pl");
}

// The live access on the simulated desktop's permission states and URL opener.
TEST(Permissions, LiveAccessOnTheDesktop) {
    // These are shared objects, reset before and after so that no state carries into other tests.
    auto& privacy = platform::simulatedPrivacy();
    auto& urls = platform::simulatedUrlOpener();
    privacy.reset();
    urls.reset();
    privacy.accessibility = false;
    privacy.userAcceptsPrompts = true;
    // Refusing the anchored URL forces the fallback to the plain pane, which urls.opened() then
    // records.
    urls.refuse(kPane + "?Privacy_Accessibility");

    MacPermissionAccess live = MacPermissionAccess::live();
    EXPECT_EQ(live.read(), (MacPermissionStatus{false, true}));
    auto result = live.request(MacPermissionAccess::Kind::accessibility);
    EXPECT_EQ(result.status, (MacPermissionStatus{true, true}));
    EXPECT_TRUE(result.opened) << "the pane without anchor opened";
    // Input monitoring already reads as granted, so only the accessibility prompt runs.
    EXPECT_EQ(privacy.accessibilityPrompts.load(), 1);
    EXPECT_EQ(privacy.inputMonitoringPrompts.load(), 0);
    EXPECT_EQ(urls.opened(), (std::vector<std::string>{kPane + "?Privacy_Accessibility", kPane}));

    live.revealApplication();
    ASSERT_EQ(urls.revealed().size(), 1u);
    EXPECT_TRUE(urls.revealed()[0].starts_with("file:///"));
    privacy.reset();
    urls.reset();
}

} // namespace
