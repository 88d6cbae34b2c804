/*
 * Turns a peer topology frame into a RemoteTopology by decoding it through the core: first the
 * device id, then each display's info, id and name, then the generation, capability word and input
 * compatibility. The raw frame is kept so the core handle can be rebuilt later. Any failed read
 * rejects the whole topology.
 */
#include "Session/RemoteTopology.hpp"

#include "Session/CoreHandles.hpp"

namespace {

// Kind 0 reads the device id, kind 1 a display id and kind 2 a display name. A negative length
// means failure, and otherwise the length gives the text without a terminator.
std::optional<std::string> topologyText(const PxTopology* t, std::size_t index, std::uint8_t kind) {
    std::vector<char> buffer(RemoteTopology::kTextBuffer, 0);
    const auto n = px_topology_string(t, index, kind, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

} // namespace

std::optional<RemoteTopology> RemoteTopology::decode(std::span<const std::uint8_t> frame) {
    // The handle owns the decoded core topology and frees it on every return path, including the
    // early rejections.
    TopologyHandle t(px_topology_decode(frame.data(), frame.size()));
    if (!t) return std::nullopt;
    RemoteTopology out;
    auto device = topologyText(t.get(), 0, 0);
    if (!device) return std::nullopt;
    out.deviceId = *device;
    const auto count = px_topology_display_count(t.get());
    for (std::size_t i = 0; i < count; ++i) {
        RemoteDisplay display;
        if (!px_topology_display_info(t.get(), i, &display.info)) return std::nullopt;
        auto id = topologyText(t.get(), i, 1);
        auto name = topologyText(t.get(), i, 2);
        if (!id || !name) return std::nullopt;
        display.id = *id;
        display.name = *name;
        out.displays.push_back(std::move(display));
    }
    out.generation = px_topology_generation(t.get());
    out.frame.assign(frame.begin(), frame.end());
    out.capabilities = px_topology_capabilities(t.get());
    out.inputCompatible = px_topology_input_compatible(t.get()) != 0;
    return out;
}
