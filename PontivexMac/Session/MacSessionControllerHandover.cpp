// Handing the pointer to the peer and back, and choosing the display it enters on.
#include "Session/MacSessionController.hpp"

#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

bool MacSessionController::requestDisplaySelection(std::uint32_t) {
    return false;
}

void MacSessionController::handleReverseSelection(const std::vector<std::uint8_t>&) {}

bool MacSessionController::sendPointerReturn(const PxDeskStep&) {
    return connection_ != nullptr;
}

bool MacSessionController::usesNativePointer() const {
    return false;
}

void MacSessionController::sendNativeMotion(std::int32_t, std::int32_t, bool) {}

void MacSessionController::pollLocalPointer(std::uint64_t) {}
