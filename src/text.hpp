// Text helpers shared by the core and the application: UTF-8 checks and hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Whether text is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

// The code points of text that valid_utf8 accepted.
std::vector<char32_t> code_points(std::string_view text);

// Bytes as UTF-8: each valid sequence kept, each byte that starts none replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

enum class Case : std::uint8_t { Upper, Lower };

// Two hexadecimal digits per byte.
std::string hex(std::span<const std::uint8_t> bytes, Case letters = Case::Upper);

} // namespace text
