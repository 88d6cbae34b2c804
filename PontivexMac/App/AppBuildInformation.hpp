// The product's names as the interface shows them, and the build information of this program
// (version, build number, UTC build date), generated when the program is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

struct ProductBrand {
    static constexpr std::string_view productName = "Korvan";
    static constexpr std::string_view makerName = "Brennholt";
    static constexpr std::string_view attribution = "Korvan by Brennholt";
};

struct AppBuildInformation {
    std::string version;
    std::string build;
    std::string buildDateUtc;

    // The document {"version","build","buildDateUtc"}: all three texts required.
    static px::Result<AppBuildInformation> decode(std::string_view json);
    // The decoded document; when there is none or it does not decode, the fallback version and
    // build (unknown when absent) and no build date, in the interface language.
    static AppBuildInformation load(std::optional<std::string_view> document,
                                    std::optional<std::string> fallbackVersion = std::nullopt,
                                    std::optional<std::string> fallbackBuild = std::nullopt);
    // This program's, computed once on first use.
    static const AppBuildInformation& current();

    // version + " (build " + build + ")"
    std::string summary() const { return version + " (build " + build + ")"; }

    bool operator==(const AppBuildInformation&) const = default;
};
