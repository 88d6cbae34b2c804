// Frames from the peer, handed to the part of the session that owns their type.
#include "Session/MacSessionController.hpp"

using namespace sessionFrame;

void MacSessionController::handleFrame(const std::vector<std::uint8_t>& frame,
                                       std::uint64_t receivedNs) {
    if (frame.size() < kHeaderSize || !link_.isConnected() || stopping_ ||
        (gate_ && !ticketValid()))
        return;
    if (frameObserver_) frameObserver_(frame, receivedNs);
    switch (readU16(frame, 6)) {
    case message::kHeartbeat:
        answerHeartbeat(frame);
        break;
    case message::kHeartbeatAck:
        link_.acknowledgementReceived(frame);
        break;
    case message::kTopology:
        if (auto topology = RemoteTopology::decode(frame))
            handlePeerTopology(*topology);
        else
            disconnect("invalid peer topology");
        break;
    case message::kDeskSnapshot:
        if (layout_.coordinator())
            layout_.handlePeerProposal(frame);
        else
            layout_.handleLayoutProposal(frame);
        break;
    case message::kClipboard:
        handleClipboardFrame(frame);
        break;
    case message::kSelection:
        handover_.handleDisplaySelection(frame);
        break;
    case message::kPointerMotion:
        handover_.handlePointerMotion(frame, receivedNs);
        break;
    case message::kPointerReturn:
        handover_.handlePointerReturn(frame);
        break;
    case message::kPointerEntered:
        handover_.handlePointerEntered(frame);
        break;
    case message::kFileControl:
        handleFileControl(frame);
        break;
    case inputEvent::kPointerPosition:
        handover_.handleSharedPosition(frame, receivedNs);
        break;
    default:
        handover_.handleReverseInput(frame, receivedNs);
        break;
    }
}

void MacSessionController::answerHeartbeat(const std::vector<std::uint8_t>& frame) {
    if (!(peerCapabilities() & capability::kHeartbeat)) {
        disconnect("unnegotiated peer heartbeat");
        return;
    }
    if (handover_.hasHandles() && link_.isConnected()) link_.answerHeartbeat(frame);
}
