/*
 * Tests localization lookups. A Catalog is built from a language, a built-in dictionary text and
 * directories searched for localization-en.json. Polish returns keys as written. English uses a
 * non-empty built-in dictionary, or otherwise the file in the first listed directory that has one,
 * and any unusable dictionary leaves every key unchanged. Language resolution reads locale
 * variables through an injected lookup, and format translates a key before filling its numbered
 * placeholders.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "AppAPI/L10n.hpp"
#include "platform_fixtures.hpp"

namespace {

// Binary mode keeps the byte count exact, which the size-limit tests depend on.
void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A dictionary document of exactly `size` bytes mapping "Zapisz" to "Save".
std::string dictionary_of_size(std::size_t size) {
    const std::string head = R"({"Zapisz": "Save", "x": ")";
    const std::string tail = "\"}";
    // The head is 25 bytes and the tail 2, so for 262,144 the "x" value holds 262,117 bytes. Size
    // must be at least 27, since the subtraction is unsigned.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(L10n, PolishKeysComeBackUnchangedWithoutLoadingTheDictionary) {
    // Neither the dictionary nor the path is consulted for Polish.
    L10n::Catalog catalog("pl", R"({"Zapisz": "Save"})", {"/nonexistent"});
    EXPECT_EQ(catalog.text("Zapisz"), "Zapisz");
}

TEST(L10n, EnglishLooksUpTheBuiltInDictionaryBeforeTheFile) {
    fixtures::TempDir dir;
    write(dir.path() / "localization-en.json",
          R"js({"Zapisz": "Save (file)", "Anuluj": "Cancel"})js");

    // An empty built-in means the directories are searched in order. The missing one is passed
    // over, and the second has the file.
    L10n::Catalog from_file("en", "", {dir.path() / "missing", dir.path()});
    EXPECT_EQ(from_file.text("Zapisz"), "Save (file)");
    EXPECT_EQ(from_file.text("Anuluj"), "Cancel");
    EXPECT_EQ(from_file.text("Brak wpisu"), "Brak wpisu") << "a key without an entry";
    EXPECT_EQ(from_file.text("zapisz"), "zapisz") << "no case folding";
    EXPECT_EQ(from_file.text(" Zapisz"), " Zapisz") << "no trimming";

    // A non-empty built-in dictionary is used alone, and the file is not read into it.
    L10n::Catalog built_in("en", R"({"Zapisz": "Save"})", {dir.path()});
    EXPECT_EQ(built_in.text("Zapisz"), "Save");
    EXPECT_EQ(built_in.text("Anuluj"), "Anuluj") << "the file is not merged in";
}

TEST(L10n, UnusableDictionariesLeaveEveryKeyUnchanged) {
    struct Case {
        const char* why;
        std::string content; // empty: no dictionary at all
    };
    // Each content is tried both as a file and as the built-in text. One bad value, a repeated key
    // or excess size discards the whole dictionary, not just that entry.
    const Case cases[] = {
        {"missing resource", ""},
        {"one value is not a string", R"({"Zapisz": "Save", "Liczba": 3})"},
        {"a null value", R"({"Zapisz": "Save", "Nic": null})"},
        {"not an object", R"(["Zapisz", "Save"])"},
        {"a bare string", R"("Save")"},
        {"repeated key", R"({"Zapisz": "Save", "Zapisz": "Keep"})"},
        {"truncated", R"({"Zapisz": "Save")"},
        {"invalid UTF-8", "{\"Zapisz\": \"\xff\"}"},
        {"nested object", R"({"Zapisz": {"en": "Save"}})"},
        {"one byte over 262,144", dictionary_of_size(L10n::kMaxDictionaryBytes + 1)},
        {"far larger than 262,144", dictionary_of_size(4 * L10n::kMaxDictionaryBytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fixtures::TempDir dir;
        if (!c.content.empty()) write(dir.path() / "localization-en.json", c.content);
        L10n::Catalog from_file("en", "", {dir.path()});
        EXPECT_EQ(from_file.text("Zapisz"), "Zapisz") << "from the file";
        L10n::Catalog built_in("en", c.content, {});
        EXPECT_EQ(built_in.text("Zapisz"), "Zapisz") << "built in";
    }
}

TEST(L10n, ADictionaryOfExactlyTheLimitIsUsed) {
    const std::string content = dictionary_of_size(L10n::kMaxDictionaryBytes);
    // This pins kMaxDictionaryBytes to 262,144, and the limit itself is accepted.
    ASSERT_EQ(content.size(), 262144u);
    fixtures::TempDir dir;
    write(dir.path() / "localization-en.json", content);
    EXPECT_EQ(L10n::Catalog("en", "", {dir.path()}).text("Zapisz"), "Save");
    EXPECT_EQ(L10n::Catalog("en", content, {}).text("Zapisz"), "Save");
}

TEST(L10n, ResolvesTheLanguageFromTheLocaleEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* requested;
        Env environment;
        const char* want;
    };
    // An explicit "pl" or "en" wins, and anything else follows the system. Variables are read in
    // the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, skipping unset, empty, C and POSIX values and
    // empty LANGUAGE entries. The first two letters decide, case-insensitively, and anything not
    // Polish falls to English.
    const Case cases[] = {
        {"pl", {{"LANG", "en_US.UTF-8"}}, "pl"},
        {"en", {{"LANG", "pl_PL.UTF-8"}}, "en"},
        {"auto", {{"LANG", "pl_PL.UTF-8"}}, "pl"},
        {"auto", {{"LANG", "PL_pl"}}, "pl"},
        {"auto", {{"LANG", "Pl"}}, "pl"},
        {"auto", {{"LANG", "en_GB.UTF-8"}}, "en"},
        {"auto", {{"LANG", "de_DE.UTF-8"}}, "en"},
        {"auto", {{"LANG", "en_PL.UTF-8"}}, "en"}, // English in Poland: the language decides
        {"fr", {{"LANG", "pl_PL"}}, "pl"},         // any word but "pl" and "en" follows the system
        {"", {{"LANG", "pl_PL"}}, "pl"},
        {"auto", {}, "en"},
        {"auto", {{"LANG", ""}}, "en"},
        {"auto", {{"LANG", "C"}}, "en"},
        {"auto", {{"LC_ALL", "POSIX"}, {"LANG", "pl_PL"}}, "pl"},
        // The first variable that names a language decides.
        {"auto", {{"LANGUAGE", "pl:en"}, {"LANG", "en_US"}}, "pl"},
        {"auto", {{"LANGUAGE", "en_GB:pl"}, {"LANG", "pl_PL"}}, "en"},
        {"auto", {{"LANGUAGE", ":pl"}, {"LANG", "en_US"}}, "pl"},
        {"auto", {{"LC_ALL", "pl_PL.UTF-8"}, {"LC_MESSAGES", "en_US"}}, "pl"},
        {"auto", {{"LC_MESSAGES", "en_US"}, {"LANG", "pl_PL"}}, "en"},
        {"auto", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "pl"}}, "pl"},
    };
    for (const auto& c : cases) {
        std::string trace = std::string("request \"") + c.requested + "\" with";
        for (const auto& [name, value] : c.environment)
            trace += " " + name + "=" + value;
        SCOPED_TRACE(trace);
        // Stands in for getenv, returning null for a variable the case leaves unset.
        auto environment = [&](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(L10n::resolve_language(c.requested, environment), c.want);
    }
}

TEST(L10n, FillsNumberedPlaceholders) {
    struct Case {
        const char* templ;
        std::vector<std::string_view> args;
        const char* want;
    };
    // One pass from left to right. Substituted text is never rescanned, so "{1}" inside an
    // argument stays literal, and a "{" argument cannot combine with the next. Indexes out of
    // range, overflowing indexes or anything other than digits between braces stay as written.
    // Leading zeros are allowed.
    const Case cases[] = {
        {"Krok {0} z 5: {1}", {"2", "Parowanie"}, "Krok 2 z 5: Parowanie"},
        {"Logiczne: {0}×{1} · Natywne: {2}×{3} · Skala: {4}%",
         {"1440", "900", "2880", "1800"},
         "Logiczne: 1440×900 · Natywne: 2880×1800 · Skala: {4}%"},
        {"{1} przed {0}", {"a", "b"}, "b przed a"},
        {"{0}{0} i {0}", {"x"}, "xx i x"},
        {"{00} i {01}", {"a", "b"}, "a i b"},
        {"bez argumentów {0}", {}, "bez argumentów {0}"},
        {"{2}", {"a", "b"}, "{2}"},
        {"{99999999999999999999} i {0}", {"a"}, "{99999999999999999999} i a"},
        {"{9223372036854775807}", {"a"}, "{9223372036854775807}"},
        {"{} {a} {-1} { 0} {0 } {0", {"x"}, "{} {a} {-1} { 0} {0 } {0"},
        {"{{0}}", {"x"}, "{x}"},
        {"", {"x"}, ""},
        {"{0}", {"{1}", "nie"}, "{1}"},
        {"{0} i {1}", {"{1}", "{0}"}, "{1} i {0}"},
        {"{0}{1}", {"{", "0}"}, "{0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(L10n::fill_placeholders(c.templ, c.args), c.want);
    }
}

TEST(L10n, FormatTranslatesTheKeyBeforeFillingIt) {
    const char* dictionary = R"({"Krok {0} z 5: {1}": "Step {0} of 5: {1}",
                                 "{0} · Połączono": "Connected to {0}",
                                 "Od {0} do {1}": "To {1} from {0}"})";
    // Placeholders are filled after translation, so the English order rules: "Od {0} do {1}" with
    // A, B gives "To B from A".
    L10n::Catalog english("en", dictionary, {});
    const std::string_view step[] = {"2", "Parowanie"};
    EXPECT_EQ(english.format("Krok {0} z 5: {1}", step), "Step 2 of 5: Parowanie");
    const std::string_view ends[] = {"A", "B"};
    EXPECT_EQ(english.format("Od {0} do {1}", ends), "To B from A");
    const std::string_view platform[] = {"Mac"};
    EXPECT_EQ(english.format("{0} · Połączono", platform), "Connected to Mac");
    // A key without an entry is still filled.
    EXPECT_EQ(english.format("Brak {0}", platform), "Brak Mac") << "an untranslated key";

    L10n::Catalog polish("pl", dictionary, {});
    EXPECT_EQ(polish.format("Krok {0} z 5: {1}", step), "Krok 2 z 5: Parowanie");
}

// Language is process-wide state, and this test leaves it set to "pl" for any later test in the
// process.
TEST(L10n, ProcessWideLookupUsesTheBuiltInDictionary) {
    const char* key = "Pozwala sterować Makiem ze sparowanego komputera.";
    L10n::set_language("en");
    EXPECT_EQ(L10n::language(), "en");
    EXPECT_EQ(L10n::text(key), "Lets the paired computer control this Mac.");
    EXPECT_EQ(L10n::format("Krok {0} z 5: {1}", {"3", "Ekrany"}), "Step 3 of 5: Ekrany");
    const std::vector<std::string> args = {"Windows"};
    EXPECT_EQ(L10n::format("Ustawienia: {0}", args), "Settings: Windows");

    L10n::set_language("pl");
    EXPECT_EQ(L10n::language(), "pl");
    EXPECT_EQ(L10n::text(key), key);
    EXPECT_EQ(L10n::format("Krok {0} z 5: {1}", {"3", "Ekrany"}), "Krok 3 z 5: Ekrany");
}

} // namespace
