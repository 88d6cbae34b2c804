// Valid session frames of every type a connection carries, numbered in one sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clipboard.hpp"
#include "duplex.hpp"
#include "file_transfer.hpp"
#include "pointer_motion.hpp"
#include "protocol.hpp"
#include "selection.hpp"
#include "topology.hpp"

namespace session_frames {

using Bytes = std::vector<std::uint8_t>;

// One 64-character device id shared by the topology, selection and desk frames below, so every
// frame that names a device names the same one.
inline const std::string kDevice(64, 'A');

// Builds an update for that device with a single primary 1920 x 1080 display at scale 1000
// (logical and native sizes equal), whose name is `name_length` copies of one letter; only the
// name length varies between callers.
inline topology::TopologyUpdate topology_with_name(std::size_t name_length) {
    topology::TopologyUpdate update;
    update.device_id = kDevice;
    update.generation = 1;
    topology::DisplayDescriptor d;
    d.id = "D1";
    d.name = std::string(name_length, 'n');
    d.width = d.logical_width = d.native_width = 1920;
    d.height = d.logical_height = d.native_height = 1080;
    d.scale_milli = 1000;
    d.primary = true;
    update.displays.push_back(d);
    return update;
}

// A valid topology frame of exactly `size` bytes (its display name fills the space).
inline Bytes topology_of_size(std::size_t size, std::uint64_t stream, std::uint64_t sequence) {
    // The frame with an empty name gives the fixed overhead; adding `size - base->size()` name
    // characters then grows the frame to exactly `size`, which the check below confirms. `size`
    // must be at least that overhead, since the subtraction is unsigned.
    const auto base = topology::encode(topology_with_name(0), stream, sequence);
    EXPECT_TRUE(base);
    auto frame = topology::encode(topology_with_name(size - base->size()), stream, sequence);
    EXPECT_TRUE(frame);
    EXPECT_EQ(frame->size(), size);
    return *frame;
}

// A desk snapshot at generation 1 on both sides, placing display D1 of the shared device at the
// origin; on an encoding failure the test is marked failed and an empty frame is returned.
inline Bytes desk_snapshot(std::uint64_t stream, std::uint64_t sequence) {
    duplex::DeskSnapshot snapshot;
    snapshot.source_generation = 1;
    snapshot.target_generation = 1;
    snapshot.config.placements.push_back({{kDevice, "D1"}, 0, 0, std::nullopt, std::nullopt});
    auto frame = duplex::encode(snapshot, stream, sequence);
    EXPECT_TRUE(frame);
    return frame ? *frame : Bytes{};
}

// One frame of each type 1 to 11 and 13 to 19, with sequences first, first + 1, ...
inline std::vector<Bytes> every_type(std::uint64_t stream, std::uint64_t first) {
    // Each frame takes the next sequence, so with first = 10 the 18 frames carry sequences 10 to
    // 27.
    std::uint64_t seq = first;
    std::vector<Bytes> out;
    auto event = [&](input::EventKind kind) {
        // Braced initialisers are evaluated left to right, so `seq++` yields the sequence before
        // `1000 + seq` reads the incremented value: with seq = 10 the event gets sequence 10 and
        // timestamp 1011.
        out.push_back(protocol::encode(protocol::Event{kind, stream, seq++, 1000 + seq}));
    };
    event(input::Motion{3, -4});
    event(input::Position{1, 10, 20});
    event(input::Button{1, true});
    event(input::Scroll{-120, 0});
    event(input::Key{0x04, 0, true});
    event(input::Code{7});
    event(input::ReleaseAll{});
    event(input::Heartbeat{});
    event(input::HeartbeatAck{99});
    out.push_back(*topology::encode(topology_with_name(4), stream, seq++));
    selection::Selection request;
    request.device_id = kDevice;
    request.display_id = "D1";
    request.request_id = 1;
    request.source_generation = 1;
    request.target_generation = 1;
    request.route_id = 1;
    out.push_back(*selection::encode(request, stream, seq++));
    out.push_back(desk_snapshot(stream, seq++));
    out.push_back(*clipboard::encode(clipboard::State{true}, stream, seq++));
    out.push_back(
        *pointer_motion::encode(pointer_motion::PointerMotion{5, 1, 2, true}, stream, seq++));
    out.push_back(
        *pointer_motion::encode_return(pointer_motion::PointerReturn{5, 1, 3, 4}, stream, seq++));
    out.push_back(
        *pointer_motion::encode_entered(pointer_motion::PointerEntered{5}, stream, seq++));
    out.push_back(*pointer_motion::encode_position(pointer_motion::PointerPosition{5, 1, 3, 4},
                                                   stream, seq++));
    file_transfer::Cancel cancel;
    // The cancelled transfer's id is filled with one repeated byte, so only the frame's shape
    // matters here.
    cancel.id.fill(0x11);
    out.push_back(*file_transfer::encode(cancel, stream, seq++));
    return out;
}

} // namespace session_frames
