// Helpers every C entry point uses: nothing unwinds across the C ABI, and results are copied into
// caller buffers only when they fit whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ffi {

// Runs body and answers failed if it throws. An exception never reaches the C caller.
template <class R, class F> R guard(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

template <class F> void guard_void(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Copies text plus a NUL terminator; needs text.size() + 1 bytes. Answers the text length or -1.
inline std::intptr_t copy_text(std::string_view text, char* out, std::size_t capacity) noexcept {
    if (!out || capacity < text.size() + 1) return -1;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return static_cast<std::intptr_t>(text.size());
}

// Copies bytes whole or not at all. Answers the byte count or -1.
inline std::intptr_t copy_bytes(std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                std::size_t capacity) noexcept {
    if (!out || capacity < bytes.size()) return -1;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return static_cast<std::intptr_t>(bytes.size());
}

// Text as the bytes that go out when a terminator is not wanted.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A NUL-terminated C string argument as text; none for null or text that is not valid UTF-8.
std::optional<std::string_view> text_arg(const char* text) noexcept;

} // namespace ffi
