// The layout proposal's decoders: a peer's proposal frame, the coordinator's snapshot frame and the
// staged proposal document beside the desk file. The first byte picks one; none may crash. A staged
// document that becomes a frame is read back from it with its generations and its arrangement, and
// that arrangement becomes the same frame again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "Session/LayoutProposal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void stagedDocument(const Bytes& document) {
    const bool isDocument = layout_proposal::isDocument(document);
    if (auto parsed = json::parse({reinterpret_cast<const char*>(document.data()), document.size()},
                                  layout_proposal::kDeskBuffer);
        parsed && parsed->find("placements") && !layout_proposal::adopted(document, *parsed))
        std::abort(); // a document always has its own placements
    constexpr std::uint64_t kSource = 3, kTarget = 4, kStream = 5, kSequence = 6;
    auto frame = layout_proposal::frameOf(document, kSource, kTarget, kStream, kSequence);
    if (!frame) return;
    auto proposal = layout_proposal::PeerProposal::decode(*frame);
    if (!isDocument || !proposal || proposal->source_generation != kSource ||
        proposal->target_generation != kTarget || !proposal->config ||
        !layout_proposal::snapshotConfig(*frame))
        std::abort();
    const Bytes config(proposal->config->begin(), proposal->config->end());
    if (layout_proposal::frameOf(config, kSource, kTarget, kStream, kSequence) != frame)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes bytes(data + 1, data + size); // exact-size copy: ASan sees overreads
    switch (data[0] % 3) {
    case 0:
        (void)layout_proposal::PeerProposal::decode(bytes);
        break;
    case 1:
        if (auto config = layout_proposal::snapshotConfig(bytes))
            (void)layout_proposal::canonical(*config);
        break;
    case 2:
        stagedDocument(bytes);
        break;
    }
    return 0;
}
