// The diagnostics export: the connection state and the session's performance figures as one JSON
// document (pretty-printed, keys sorted at both levels), written atomically. It holds no device
// id, pairing code, key or input content.
#pragma once

#include <filesystem>
#include <string>

#include "App/AppBuildInformation.hpp"
#include "json.hpp"

class MacAppModel;

namespace diagnostics {

inline constexpr const char* kProposedFileName = "Korvan-diagnostics.json";

json::Value document(const MacAppModel& model,
                     const AppBuildInformation& build = AppBuildInformation::current());
std::string encode(const MacAppModel& model,
                   const AppBuildInformation& build = AppBuildInformation::current());

// Writes the document to path (a file already there stays as it was when this fails) and sets the
// model's message to the outcome. Answers whether it was written.
bool exportTo(MacAppModel& model, const std::filesystem::path& path);

} // namespace diagnostics
