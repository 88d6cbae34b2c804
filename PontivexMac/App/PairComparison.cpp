/*
 * Parses the comparison event's JSON, capped at 4096 bytes, into a peer and a code, and checks
 * that both have their exact shape.
 */
#include "App/PairComparison.hpp"

#include <algorithm>

#include "json.hpp"

namespace {

constexpr std::size_t kMaxComparisonBytes = 4096;
constexpr std::size_t kCodeLength = 6;

} // namespace

std::optional<PairComparison> PairComparison::decode(std::string_view text) {
    auto document = json::parse(text, kMaxComparisonBytes);
    // A top-level array or scalar is rejected just like text that does not parse.
    if (!document || !document->is_object()) return std::nullopt;
    const json::Value* peer = document->find("peer");
    const json::Value* code = document->find("code");
    if (!peer || !code || !peer->string() || !code->string()) return std::nullopt;
    return PairComparison{std::string(*peer->string()), std::string(*code->string())};
}

bool PairComparison::isValid() const {
    // Only upper-case hex passes: a peer id written with 'a' to 'f' fails, and so does a five- or
    // seven-digit code.
    auto upperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return peer.size() == kPeerLength && std::all_of(peer.begin(), peer.end(), upperHex) &&
           code.size() == kCodeLength && std::all_of(code.begin(), code.end(), digit);
}
