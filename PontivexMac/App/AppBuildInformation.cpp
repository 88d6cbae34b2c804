/*
 * Decodes the build information document generated with the program, and falls back to localized
 * unknown values when it is absent or incomplete. This program's result is computed once and
 * cached.
 */
#include "App/AppBuildInformation.hpp"

#include "AppAPI/L10n.hpp"
#include "json.hpp"

extern const std::string_view kBuildInformationDocument; // generated at build time

namespace {
constexpr std::size_t kMaxDocumentBytes = 4096;
}

px::Result<AppBuildInformation> AppBuildInformation::decode(std::string_view text) {
    auto document = json::parse(text, kMaxDocumentBytes);
    if (!document) return px::unexpected(std::move(document).error());
    // A member counts only when the document is an object and the value is a string; a number or a
    // missing key gives none, and any one missing fails the whole decode.
    auto member = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = document->is_object() ? document->find(key) : nullptr;
        auto s = v ? v->string() : std::nullopt;
        return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    auto version = member("version");
    auto build = member("build");
    auto date = member("buildDateUtc");
    if (!version || !build || !date)
        return px::unexpected(
            px::Error{px::ErrorKind::InvalidData, "incomplete build information"});
    return AppBuildInformation{*version, *build, *date};
}

AppBuildInformation AppBuildInformation::load(std::optional<std::string_view> document,
                                              std::optional<std::string> fallbackVersion,
                                              std::optional<std::string> fallbackBuild) {
    if (document) {
        if (auto decoded = decode(*document)) return *decoded;
    }
    return {fallbackVersion ? *fallbackVersion : L10n::text("Nieznana"),
            fallbackBuild ? *fallbackBuild : L10n::text("Nieznany"),
            L10n::text("Brak metadanych kompilacji")};
}

const AppBuildInformation& AppBuildInformation::current() {
    // A function-local static, so it is built once, on the first call, even when several threads
    // call at once.
    static const AppBuildInformation information = load(kBuildInformationDocument);
    return information;
}
