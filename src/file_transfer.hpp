// File transfer control: the offer and cancel messages that travel in the session connection
// (type-19 frames), the transfer id's text form and the rule a received file name must pass.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol.hpp"

namespace file_transfer {

inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 31; // 2 GiB, inclusive
inline constexpr std::size_t kMaxName = 200;
inline constexpr std::size_t kCancelFrame = 68;
inline constexpr std::size_t kMinOfferFrame = 79;
inline constexpr std::size_t kMaxControlFrame = 278;

using TransferId = std::array<std::uint8_t, 32>;

struct Offer {
    std::string name;
    TransferId id{};
    std::uint64_t size = 0;
    std::uint16_t port = 0; // the sender's data listener
};

struct Cancel {
    TransferId id{};
};

using Message = std::variant<Offer, Cancel>;

// Whether a file name is safe to create on either system: 1 to 200 bytes of UTF-8, no outer white
// space, no leading or trailing dot, no control, bidirectional-override or path characters, and
// no reserved device name as its stem.
bool safe_name(std::string_view name);

std::string lower_hex(std::span<const std::uint8_t> bytes);

protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence);
// A control message only when every rule of the wire form holds.
protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes);
bool validate_frame(std::span<const std::uint8_t> bytes);

} // namespace file_transfer
