// Display topology: one device's displays as it describes them to its peer in type-10 frames,
// with the rules every topology must satisfy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace topology {

inline constexpr std::size_t kMaxDisplays = 64;
inline constexpr std::uint32_t kMaxRouteId = 0x7fffffff; // route ids stay below 2^31
inline constexpr char kCapabilityTag[4] = {'C', 'A', 'P', '1'};
inline constexpr std::size_t kCapabilityExtension = 12;

struct DisplayDescriptor {
    std::string id;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t route_id = 0;
    std::uint32_t logical_width = 0;
    std::uint32_t logical_height = 0;
    std::uint32_t native_width = 0;
    std::uint32_t native_height = 0;
    std::uint32_t scale_milli = 0;
    std::uint16_t rotation = 0;
    bool primary = false;
};

struct TopologyUpdate {
    std::string device_id;
    std::vector<DisplayDescriptor> displays;
    std::uint64_t generation = 0;
    std::uint64_t capabilities = protocol::LOCAL_CAPABILITIES;

    protocol::Decoded<void> validate() const;
    const DisplayDescriptor* selected(std::string_view id) const;
    const DisplayDescriptor* preferred() const;
};

protocol::Decoded<std::vector<std::uint8_t>>
encode(const TopologyUpdate& update, std::uint64_t stream_id, std::uint64_t sequence);
protocol::Decoded<TopologyUpdate> decode(std::span<const std::uint8_t> bytes);

// The peer's current topology: replaced only by a valid update of the same device with a higher
// generation.
class TopologyState {
public:
    // Answers whether the selected display (if any) went away or changed its geometry.
    protocol::Decoded<bool> replace(TopologyUpdate update,
                                    std::optional<std::string_view> selected_id);
    const std::optional<TopologyUpdate>& current() const { return current_; }

private:
    std::optional<TopologyUpdate> current_;
};

// The capability flags this side works with against a topology's word, as
// px_topology_capabilities reports them: 0 when input cannot be negotiated.
std::uint32_t effective_flags(std::uint64_t capabilities);

} // namespace topology
