// The cursor on an X server: hidden and shown through XFixes (the server shows it again when this
// connection ends, so a crash never leaves it hidden) and warped with the core pointer warp.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Platform/Cursor.hpp"
#include "Platform/X11Connection.hpp"

namespace platform::x11 {

class X11Cursor final : public CursorService {
public:
    // nullptr when the server does not answer.
    static std::unique_ptr<X11Cursor> create(const std::string& display = {});

    // Hides nest: the cursor shows again once every hide has had its show.
    bool hideCursor() override;
    bool showCursor() override;
    bool warpCursor(Point to) override;

    bool hidden() const;

private:
    explicit X11Cursor(std::unique_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    int depth_ = 0;
};

} // namespace platform::x11
