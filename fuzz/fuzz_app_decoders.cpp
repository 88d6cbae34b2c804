// The application layer's decoders of what the core and the disk hand it: the settings mirror,
// the layout document (and the core's desk file reader), the session display, the file-transfer
// status, the localisation dictionary, the trust list, the discovery snapshot and the build
// information. The first byte picks the decoder; none may crash, and a document a decoder accepts
// is accepted again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "App/AppBuildInformation.hpp"
#include "App/PeerRow.hpp"
#include "AppAPI/DeskModel.hpp"
#include "AppAPI/FileTransferStatus.hpp"
#include "AppAPI/L10n.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "AppAPI/SessionDisplay.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 9) {
    case 0: (void)NativeSettings::decode(text); break;
    case 1: (void)DeskModel::decode(text); break;
    case 2: (void)SessionDisplay::decode(text); break;
    case 3: (void)FileTransferStatus::decode(text); break;
    case 4: {
        auto dictionary = L10n::parse_dictionary(text);
        if (dictionary && !L10n::parse_dictionary(text)) std::abort();
        break;
    }
    case 5: {
        auto desk = config::read_json(text);
        if (desk && !config::read_json(config::write_file_form(*desk))) std::abort();
        break;
    }
    case 6: (void)PeerRow::decodeList(text); break;
    case 7: (void)BrowserSnapshot::decode(text); break;
    case 8: (void)AppBuildInformation::decode(text); break;
    }
    return 0;
}
