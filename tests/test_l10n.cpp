#include <gtest/gtest.h>

#include <fstream>

#include "AppAPI/L10n.hpp"
#include "platform_fixtures.hpp"

namespace {

void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST(L10n, PolishKeysComeBackUnchangedWithoutLoadingTheDictionary) {
    L10n::Catalog catalog("pl", {"/nonexistent"});
    EXPECT_EQ(catalog.text("Zapisz"), "Zapisz");
}

TEST(L10n, EnglishLooksUpTheDictionary) {
    fixtures::TempDir dir;
    write(dir.path() / "localization-en.json", R"({"Zapisz": "Save", "Anuluj": "Cancel"})");
    L10n::Catalog catalog("en", {dir.path() / "missing", dir.path()});
    EXPECT_EQ(catalog.text("Zapisz"), "Save");
    EXPECT_EQ(catalog.text("Brak wpisu"), "Brak wpisu") << "a key without an entry";
    EXPECT_EQ(catalog.text("zapisz"), "zapisz") << "no case folding";
    EXPECT_EQ(catalog.text(" Zapisz"), " Zapisz") << "no trimming";
}

TEST(L10n, UnusableDictionariesLeaveEveryKeyUnchanged) {
    struct Case {
        const char* why;
        std::string content; // empty: no file at all
    };
    const Case cases[] = {
        {"missing resource", ""},
        {"one value is not a string", R"({"Zapisz": "Save", "Liczba": 3})"},
        {"not an object", R"(["Zapisz", "Save"])"},
        {"repeated key", R"({"Zapisz": "Save", "Zapisz": "Keep"})"},
        {"truncated", R"({"Zapisz": "Save")"},
        {"invalid UTF-8", "{\"Zapisz\": \"\xff\"}"},
        {"nested object", R"({"Zapisz": {"en": "Save"}})"},
        {"larger than 262,144 bytes",
         R"({"Zapisz": "Save", "x": ")" + std::string(262144, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fixtures::TempDir dir;
        if (!c.content.empty()) write(dir.path() / "localization-en.json", c.content);
        L10n::Catalog catalog("en", {dir.path()});
        EXPECT_EQ(catalog.text("Zapisz"), "Zapisz");
    }
}

TEST(L10n, ResolvesTheLanguage) {
    struct Case {
        const char* requested;
        const char* system;
        const char* want;
    };
    const Case cases[] = {
        {"pl", "en_US.UTF-8", "pl"}, {"en", "pl_PL.UTF-8", "en"}, {"auto", "PL_pl", "pl"},
        {"auto", "pl", "pl"},        {"auto", "en_GB", "en"},     {"auto", "de_DE", "en"},
        {"fr", "pl_PL", "pl"},       {"auto", "", "en"},
    };
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        ::unsetenv(variable);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " on " + c.system);
        ::setenv("LANG", c.system, 1);
        EXPECT_EQ(L10n::resolve_language(c.requested), c.want);
    }
    ::unsetenv("LANG");
}

TEST(L10n, ProcessWideLookupUsesTheShippedDictionary) {
    const char* key = "Pozwala sterować Makiem ze sparowanego komputera.";
    L10n::set_language("en");
    EXPECT_EQ(L10n::language(), "en");
    EXPECT_EQ(L10n::text(key), "Lets the paired computer control this Mac.");
    L10n::set_language("pl");
    EXPECT_EQ(L10n::text(key), key);
}

} // namespace
