/*
 * Decodes route netlink datagrams into interface changes and drains them from a non-blocking watch
 * socket. read_changes receives datagrams, keeps only those whose sender port id is zero, and
 * hands each one to parse. parse walks the aligned message headers and passes address messages to
 * address_change, which walks the attribute list. Every header is copied out by read_at after a
 * bounds check, so no step reads past the datagram or reads unaligned. A receive overflow
 * (ENOBUFS) becomes a default InterfaceChange, whose kind is Lost.
 */
#include "netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace netlink {

namespace {

// Rounds up to a multiple of 4, the alignment of netlink messages and attributes: 5 becomes 8, 8
// stays 8.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// A fixed-size header at offset, copied out so that no unaligned read happens; none when it does
// not fit.
template <class T> std::optional<T> read_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The second test subtracts instead of adding, so at + sizeof(T) can never overflow.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return out;
}

// The address of an address message: the local address where the kernel gives one (it differs
// from IFA_ADDRESS, the peer's, on point-to-point links), else IFA_ADDRESS.
std::optional<InterfaceChange> address_change(std::span<const std::uint8_t> body, bool added) {
    auto info = read_at<ifaddrmsg>(body, 0);
    if (!info || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return std::nullopt;
    InterfaceChange change;
    change.kind =
        added ? InterfaceChange::Kind::AddressAdded : InterfaceChange::Kind::AddressRemoved;
    change.ifindex = info->ifa_index;
    change.v6 = info->ifa_family == AF_INET6;
    // Only an attribute of exactly this many bytes is copied, so a short or odd-sized address
    // attribute is ignored.
    const std::size_t size = change.v6 ? 16 : 4;
    bool have_local = false;
    // The walk goes on while a whole rtattr header fits at the offset.
    for (std::size_t at = align4(sizeof(ifaddrmsg)); auto attr = read_at<rtattr>(body, at);) {
        // A length below the header size would never advance the offset, and one beyond what
        // remains would overrun the body. Either ends the walk but keeps any address already
        // copied.
        if (attr->rta_len < sizeof(rtattr) || attr->rta_len > body.size() - at) break;
        const std::size_t length = attr->rta_len - sizeof(rtattr);
        // IFA_LOCAL always overwrites, while IFA_ADDRESS is taken only until a local address has
        // been seen, so the result is the same in either attribute order.
        const bool wanted =
            attr->rta_type == IFA_LOCAL || (attr->rta_type == IFA_ADDRESS && !have_local);
        if (wanted && length == size) {
            std::memcpy(change.address.data(), body.data() + at + sizeof(rtattr), size);
            have_local = have_local || attr->rta_type == IFA_LOCAL;
        }
        at += align4(attr->rta_len);
    }
    // A message carrying neither attribute still yields a change, with its address left zeroed.
    return change;
}

} // namespace

std::vector<InterfaceChange> parse(std::span<const std::uint8_t> datagram) {
    std::vector<InterfaceChange> out;
    for (std::size_t at = 0; auto header = read_at<nlmsghdr>(datagram, at);) {
        // The same two length checks as for attributes: a too-short length would loop forever and
        // a too-long one would overrun, so the rest of the datagram is dropped.
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size() - at) break;
        const auto body = datagram.subspan(at + align4(sizeof(nlmsghdr)),
                                           header->nlmsg_len - align4(sizeof(nlmsghdr)));
        switch (header->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            if (auto info = read_at<ifinfomsg>(body, 0)) {
                InterfaceChange change;
                change.kind = header->nlmsg_type == RTM_NEWLINK
                                  ? InterfaceChange::Kind::LinkChanged
                                  : InterfaceChange::Kind::LinkRemoved;
                // ifi_index is a signed int in the kernel header.
                change.ifindex = static_cast<unsigned>(info->ifi_index);
                out.push_back(change);
            }
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (auto change = address_change(body, header->nlmsg_type == RTM_NEWADDR))
                out.push_back(*change);
            break;
        default:
            break;
        }
        // If the aligned length steps past the end, the next read_at finds no header and the loop
        // ends.
        at += align4(header->nlmsg_len);
    }
    return out;
}

px::Result<files::Fd> open_watch() {
    files::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return px::unexpected(files::os_error(errno, "netlink socket"));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return px::unexpected(files::os_error(errno, "netlink bind"));
    return fd;
}

std::vector<InterfaceChange> read_changes(int watch) {
    std::vector<InterfaceChange> out;
    // A datagram longer than this buffer arrives cut short; parse then stops at the message that
    // no longer fits.
    alignas(nlmsghdr) std::uint8_t buffer[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(watch, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ENOBUFS means the kernel dropped notifications, so a default change (kind Lost) is
            // added. Any error other than EINTR, including EAGAIN once the socket is empty, ends
            // the drain with what was collected.
            if (errno == ENOBUFS) out.push_back({});
            return out;
        }
        if (n == 0) return out;
        if (from.nl_pid != 0) continue; // only the kernel's own notifications count
        auto changes = parse(std::span(buffer, static_cast<std::size_t>(n)));
        out.insert(out.end(), changes.begin(), changes.end());
    }
}

} // namespace netlink
