/*
 * Turns a C string argument into a UTF-8 view, or none when it is null or invalid.
 */
#include "ffi_support.hpp"

#include "text.hpp"

namespace ffi {

std::optional<std::string_view> text_arg(const char* text) noexcept {
    if (!text) return std::nullopt;
    std::string_view view(text);
    if (!text::valid_utf8(view)) return std::nullopt;
    return view;
}

} // namespace ffi
