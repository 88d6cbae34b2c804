// The payload of the pairing comparison event, {"peer": <device id>, "code": <six digits>}: what
// the pairing sheet shows for the user to compare with the other screen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct PairComparison {
    static constexpr std::size_t kPeerLength = 64; // a device id

    std::string peer;
    std::string code;

    // Both keys required and texts; other keys ignored.
    static std::optional<PairComparison> decode(std::string_view json);
    // A 64-character upper-case hexadecimal peer id and exactly six ASCII digits.
    bool isValid() const;
};
