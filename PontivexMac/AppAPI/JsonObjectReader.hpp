// Strict reading of the application's small JSON documents: each member is looked up by its key
// and must have the exact JSON type its field has (integers within the field's width); the first
// member that is missing or mistyped fails the whole document. Writing is json::write's compact
// form.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

class JsonObjectReader {
public:
    // A value that is no object fails at once.
    explicit JsonObjectReader(const json::Value& value);

    // Required members: a missing or mistyped one records the failure and answers a zero value.
    template <class T> T integer(std::string_view key) {
        const json::Value* v = require(key);
        if (!v) return T{};
        auto n = v->integer<T>();
        if (!n) return reject(key, T{});
        return *n;
    }
    bool boolean(std::string_view key);
    std::string string(std::string_view key);
    double number(std::string_view key); // an integer or a fractional number

    // Optional members: absent and null read alike as none.
    std::optional<std::string> optionalString(std::string_view key);
    std::optional<std::vector<std::string>> optionalStringList(std::string_view key);

    // Fails when the object holds any key outside `keys`.
    void onlyKeys(std::initializer_list<std::string_view> keys);

    // Success, or the first failure with the offending key in its text.
    px::Status status() const;

private:
    const json::Value* require(std::string_view key);
    template <class T> T reject(std::string_view key, T fallback) {
        fail(key);
        return fallback;
    }
    void fail(std::string_view key);

    const json::Value& object_;
    std::optional<std::string> failure_;
};

// Parses one JSON text of at most max_bytes and reads it with T::fromJson.
template <class T> px::Result<T> decodeJson(std::string_view text, std::size_t max_bytes) {
    auto document = json::parse(text, max_bytes);
    if (!document) return px::unexpected(std::move(document).error());
    return T::fromJson(*document);
}

inline std::string encodeJson(const json::Value& value) {
    return json::write(value, json::Form::Compact);
}
