// Settings documents: decoding never crashes, and accepted settings written in either form read
// back as the same settings.
#include "app_settings.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = app::AppSettings::decode({reinterpret_cast<const char*>(data), size});
    if (!settings) return 0;
    for (const auto& text : {app::write_compact(*settings), app::write_file_form(*settings)}) {
        if (text.size() > app::kMaxSettingsBytes) continue; // save refuses these
        auto again = app::AppSettings::decode(text);
        if (!again || !(*again == *settings)) std::abort();
    }
    return 0;
}
