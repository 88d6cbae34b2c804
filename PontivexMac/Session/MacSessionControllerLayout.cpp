// The arrangement of both computers' displays, shared per device pair.
#include "Session/MacSessionController.hpp"

#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

void MacSessionController::applyDesk() {}

void MacSessionController::sendDeskSnapshot() {}

void MacSessionController::handleLayoutProposal(const std::vector<std::uint8_t>&) {}

void MacSessionController::applyEditedLayout(const std::vector<std::uint8_t>&, std::uint64_t,
                                             std::uint64_t, std::function<void(int)> completion) {
    // Saving a layout needs the shared layout of the session; until it is in place there is
    // nothing to apply the document to.
    if (completion) completion(3);
}
