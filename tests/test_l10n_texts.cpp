// The application's texts against the English dictionary: every Polish text literal handed to
// L10n::text, L10n::format or L10n::key in PontivexMac/ (or to `localized`, the interface's
// wrapper of L10n::text) has an entry with the same placeholders, and every entry is used. A text
// kept in a constant, or handed to a helper that translates it later, is marked where it is
// written: L10n::key("...").
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "AppAPI/L10n.hpp"

namespace {

namespace fs = std::filesystem;

struct Use {
    std::string text;
    std::string where; // file:line
};

struct Scan {
    std::vector<Use> uses;
    std::vector<std::string> problems; // a literal the scanner cannot read
};

// The source with comments blanked (newlines kept), string and character literals left intact.
std::string without_comments(std::string_view source) {
    std::string out(source);
    enum { code, line_comment, block_comment, string, character } state = code;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        char next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (state) {
        case code:
            if (c == '/' && next == '/')
                state = line_comment;
            else if (c == '/' && next == '*')
                state = block_comment;
            else if (c == '"')
                state = string;
            else if (c == '\'')
                state = character;
            if (state == line_comment || state == block_comment) out[i] = ' ';
            break;
        case line_comment:
            if (c == '\n')
                state = code;
            else
                out[i] = ' ';
            break;
        case block_comment:
            if (c == '*' && next == '/') {
                out[i] = out[i + 1] = ' ';
                ++i;
                state = code;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            break;
        case string:
        case character:
            if (c == '\\')
                ++i;
            else if (c == (state == string ? '"' : '\''))
                state = code;
            break;
        }
    }
    return out;
}

// Reads one string literal starting at `at` (the opening quote); appends its characters to `text`.
// Returns the position after the closing quote, or npos for a literal it does not understand.
std::size_t read_literal(std::string_view source, std::size_t at, std::string& text) {
    for (std::size_t i = at + 1; i < source.size(); ++i) {
        char c = source[i];
        if (c == '"') return i + 1;
        if (c == '\n') return std::string_view::npos;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++i == source.size()) return std::string_view::npos;
        switch (source[i]) {
        case '"':
            text += '"';
            break;
        case '\\':
            text += '\\';
            break;
        case '\'':
            text += '\'';
            break;
        case 'n':
            text += '\n';
            break;
        case 't':
            text += '\t';
            break;
        default:
            return std::string_view::npos; // keys have no other escapes
        }
    }
    return std::string_view::npos;
}

std::size_t skip_space(std::string_view source, std::size_t at) {
    while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at])))
        ++at;
    return at;
}

// Every literal first argument of the calls that take a Polish key; adjacent literals are joined as
// the compiler joins them. Calls whose first argument is not a literal are not uses.
Scan scan_source(std::string_view original, std::string_view file) {
    const std::string source = without_comments(original);
    Scan scan;
    static const std::regex call(R"((\bL10n\s*::\s*(text|format|key)|\blocalized)\s*\()");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
         it != std::sregex_iterator(); ++it) {
        const std::size_t open = static_cast<std::size_t>(it->position() + it->length());
        const std::string where =
            std::string(file) + ":" +
            std::to_string(1 + std::count(source.begin(), source.begin() + it->position(), '\n'));
        std::size_t at = skip_space(source, open);
        if (at >= source.size() || source[at] != '"') continue;
        std::string text;
        while (at < source.size() && source[at] == '"') {
            at = read_literal(source, at, text);
            if (at == std::string_view::npos) break;
            at = skip_space(source, at);
        }
        if (at == std::string_view::npos || at >= source.size() ||
            (source[at] != ',' && source[at] != ')')) {
            scan.problems.push_back(where + ": a text the check cannot read");
            continue;
        }
        scan.uses.push_back({std::move(text), where});
    }
    return scan;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::multiset<std::string> placeholders(const std::string& text) {
    static const std::regex placeholder(R"(\{[0-9]+\})");
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
         it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

TEST(L10nTexts, ScannerReadsTheLiteralsAsTheCompilerJoinsThem) {
    const char* source = R"src(
        auto a = L10n::text("Zapisz");
        auto b = L10n::format(
            "Krok {0} z 5: "
            "{1}", {step, title});
        constexpr auto c = L10n::key("Cytat \"w\" tekście");
        // L10n::text("w komentarzu") is not a use
        /* L10n::text("ani tu") */
        auto d = L10n::text(status);       // a variable is no use either
        auto e = L10n :: text ( "Odstępy" );
        auto f = text("bez przestrzeni nazw");
        auto g = "L10n::text(\"w napisie\")";
        auto h = L10n::text("Nowy\nwiersz");
        auto i = localized("Przez pomocnika");
    )src";
    Scan scan = scan_source(source, "fixture.cpp");
    std::vector<std::string> texts;
    for (const auto& use : scan.uses)
        texts.push_back(use.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Zapisz", "Krok {0} z 5: {1}", "Cytat \"w\" tekście",
                                               "Odstępy", "Nowy\nwiersz", "Przez pomocnika"}));
    EXPECT_TRUE(scan.problems.empty());
    ASSERT_EQ(scan.uses.size(), 6u);
    EXPECT_EQ(scan.uses[1].where, "fixture.cpp:3");

    Scan odd = scan_source(R"(L10n::text("a" + suffix); L10n::text("\u0105");)", "odd.cpp");
    EXPECT_TRUE(odd.uses.empty());
    EXPECT_EQ(odd.problems.size(), 2u) << "texts it cannot read fail the check, not skip it";
}

TEST(L10nTexts, EveryTextHasAnEntryAndEveryEntryIsUsed) {
    const fs::path root = PX_SOURCE_DIR;

    // The built-in dictionary is the resource, byte for byte, and a usable one.
    const std::string resource = read_file(root / "PontivexMac/resources/localization-en.json");
    ASSERT_EQ(std::string(L10n::kBuiltinDictionary), resource);
    auto dictionary = L10n::parse_dictionary(L10n::kBuiltinDictionary);
    ASSERT_TRUE(dictionary) << "the dictionary is not a JSON object of strings";

    std::map<std::string, std::vector<std::string>> used; // text -> where
    std::vector<std::string> problems;
    for (const auto& entry : fs::recursive_directory_iterator(root / "PontivexMac")) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
        Scan scan =
            scan_source(read_file(entry.path()), fs::relative(entry.path(), root).generic_string());
        for (auto& use : scan.uses)
            used[use.text].push_back(use.where);
        problems.insert(problems.end(), scan.problems.begin(), scan.problems.end());
    }
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);

    for (const auto& [text, where] : used) {
        auto found = dictionary->find(text);
        EXPECT_NE(found, dictionary->end())
            << "no English entry for \"" << text << "\" (" << where.front() << ")";
    }
    for (const auto& [key, english] : *dictionary) {
        EXPECT_TRUE(used.contains(key)) << "nothing uses the entry \"" << key << "\"";
        EXPECT_EQ(placeholders(key), placeholders(english))
            << "the entry \"" << key << "\" changes the placeholders";
        EXPECT_FALSE(english.empty()) << "empty English text for \"" << key << "\"";
    }
}

} // namespace
