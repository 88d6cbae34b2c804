/*
 * Reads typed members from one JSON object and records only the first failure. Once a failure is
 * held, or a read fails, accessors return a neutral value (false, empty, 0 or none), so a caller
 * can read every member and ask for status once.
 */
#include "AppAPI/JsonObjectReader.hpp"

#include <algorithm>

JsonObjectReader::JsonObjectReader(const json::Value& value) : object_(value) {
    if (!value.is_object()) failure_ = "a JSON object is required";
}

// Returns null without looking up the key when a failure is already held, or when the key is
// absent, in which case it records the failure.
const json::Value* JsonObjectReader::require(std::string_view key) {
    if (failure_) return nullptr;
    const json::Value* v = object_.find(key);
    if (!v) fail(key);
    return v;
}

void JsonObjectReader::fail(std::string_view key) {
    // Keeps the first message and drops every later one.
    if (!failure_) failure_ = "member \"" + std::string(key) + "\" is missing or of the wrong type";
}

bool JsonObjectReader::boolean(std::string_view key) {
    const json::Value* v = require(key);
    if (!v) return false;
    auto b = v->boolean();
    return b ? *b : reject(key, false);
}

std::string JsonObjectReader::string(std::string_view key) {
    const json::Value* v = require(key);
    if (!v) return {};
    auto s = v->string();
    return s ? std::string(*s) : reject(key, std::string());
}

double JsonObjectReader::number(std::string_view key) {
    const json::Value* v = require(key);
    if (!v) return 0;
    // Tries floating, then signed, then unsigned integer. A value such as 2^64-1, which fits only
    // uint64, still reads, rounded to the nearest double.
    if (auto d = v->floating()) return *d;
    if (auto n = v->integer<std::int64_t>()) return static_cast<double>(*n);
    if (auto n = v->integer<std::uint64_t>()) return static_cast<double>(*n);
    return reject(key, 0.0);
}

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::Value* v = object_.find(key);
    // Absent and null both give none without failing; only a present value that is not a string
    // fails.
    if (!v || v->is_null()) return std::nullopt;
    auto s = v->string();
    if (!s) return reject(key, std::optional<std::string>());
    return std::string(*s);
}

std::optional<std::vector<std::string>> JsonObjectReader::optionalStringList(std::string_view key) {
    using List = std::optional<std::vector<std::string>>;
    if (failure_) return std::nullopt;
    const json::Value* v = object_.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) return reject(key, List());
    std::vector<std::string> list;
    list.reserve(v->items().size());
    // One non-string item fails the whole list.
    for (const json::Value& item : v->items()) {
        auto s = item.string();
        if (!s) return reject(key, List());
        list.emplace_back(*s);
    }
    return list;
}

void JsonObjectReader::onlyKeys(std::initializer_list<std::string_view> keys) {
    if (failure_) return;
    // Stops at the first unknown member; a failure already held is kept.
    for (const json::Member& member : object_.members()) {
        std::string_view name(member.key.data(), member.key.size());
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
            failure_ = "unknown member \"" + std::string(name) + "\"";
            return;
        }
    }
}

px::Status JsonObjectReader::status() const {
    if (failure_) return px::fail(px::ErrorKind::InvalidData, *failure_);
    return {};
}
