// The kernel's notifications of interface and address changes (route netlink), so that a thread
// waiting in poll learns of a change when it happens instead of re-reading the addresses on a
// timer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "files.hpp"
#include "result.hpp"

namespace netlink {

struct InterfaceChange {
    enum class Kind : std::uint8_t { LinkChanged, LinkRemoved, AddressAdded, AddressRemoved, Lost };
    Kind kind = Kind::Lost; // Lost: notifications were dropped, anything may have changed
    unsigned ifindex = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> address{}; // address changes only; IPv4 in the first 4 bytes
};

// The interface changes in one datagram of route netlink messages. Messages of other types are
// skipped; a message whose length does not fit ends the datagram.
std::vector<InterfaceChange> parse(std::span<const std::uint8_t> datagram);

// A non-blocking route netlink socket subscribed to link, IPv4 address and IPv6 address changes.
px::Result<files::Fd> open_watch();

// Reads every datagram waiting on a watch socket and answers the changes they report; a Lost
// change when the kernel dropped notifications because the socket's buffer was full.
std::vector<InterfaceChange> read_changes(int watch);

} // namespace netlink
