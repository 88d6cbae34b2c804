// The edge tracker: the simple form of edge crossing between one local rectangle and one remote
// rectangle standing to its right.
#pragma once

#include <cstdint>
#include <optional>

#include "layout.hpp"

namespace edge {

// The entry inset and re-arm distance the C entry points use.
inline constexpr std::uint32_t kDefaultInset = 8;
inline constexpr std::uint32_t kDefaultRearm = 16;

enum class RemoteResult : std::uint8_t { NotRemote = 0, Moved = 2, Returned = 3 };

class EdgeTracker {
public:
    // None for a zero size, a remote width of 1, an edge beyond 2^31, an inset of 0 or a re-arm
    // distance not above the inset.
    static std::optional<EdgeTracker> create(const layout::Rect& local, const layout::Rect& remote,
                                             std::uint32_t inset, std::uint32_t rearm);

    // The remote entry point when the pointer crosses the local right side.
    std::optional<layout::Point> local_motion(std::int32_t x, std::int32_t y, std::int32_t dx,
                                              bool allow);
    // Moved: the new remote position; Returned: the local entry point.
    RemoteResult remote_motion(std::int32_t dx, std::int32_t dy, bool allow, layout::Point& out);
    void reset();

    bool remote() const { return remote_; }
    bool armed() const { return armed_; }

private:
    EdgeTracker(const layout::Rect& local, const layout::Rect& remote, std::uint32_t inset,
                std::uint32_t rearm)
        : local_(local), remote_rect_(remote), inset_(inset), rearm_(rearm) {}

    bool remote_ = false;
    std::int32_t remote_x_ = 0;
    std::int32_t remote_y_ = 0;
    layout::Rect local_;
    layout::Rect remote_rect_;
    std::uint32_t inset_;
    std::uint32_t rearm_;
    bool armed_ = true;
};

} // namespace edge
