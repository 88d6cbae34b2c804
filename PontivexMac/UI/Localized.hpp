// Texts for widgets: a model's UTF-8 text as a QString, and a Polish key in the interface
// language (the text check of the test suite reads `localized("...")` as a use of the key).
#pragma once

#include <string_view>

#include <QString>

#include "AppAPI/L10n.hpp"

inline QString qtText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline QString localized(std::string_view key) {
    return qtText(L10n::text(key));
}
