// The peer's display topology as its topology message describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pontivex.h"

// One display of the peer.
struct RemoteDisplay {
    std::string id;
    std::string name;
    PxDisplayInfo info{};
};

// The peer's display topology, with the capability flags every other part of the session tests.
struct RemoteTopology {
    static constexpr std::size_t kTextBuffer = 4096;

    std::string deviceId;
    std::uint64_t generation = 0;
    std::vector<RemoteDisplay> displays;
    std::vector<std::uint8_t> frame; // decoded again whenever a core topology handle is needed
    std::uint32_t capabilities = 0;  // effective flags; 0 when the capability word is unusable
    bool inputCompatible = false;

    static std::optional<RemoteTopology> decode(std::span<const std::uint8_t> frame);
};
