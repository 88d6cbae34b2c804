// Frames from the peer, handed to the part of the session that owns their type.
#include "Session/MacSessionController.hpp"

#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

void MacSessionController::handleFrame(const std::vector<std::uint8_t>& frame,
                                       std::uint64_t receivedNs) {
    (void)receivedNs;
    if (frame.size() < kHeaderSize || !connection_ || stopping_ || (gate_ && !ticketValid()))
        return;
    switch (readU16(frame, 6)) {
    case message::kHeartbeat:
        answerHeartbeat(frame);
        break;
    case message::kHeartbeatAck:
        acknowledgementReceived(frame);
        break;
    case message::kTopology:
        if (auto topology = RemoteTopology::decode(frame))
            handlePeerTopology(*topology);
        else
            disconnect("invalid peer topology");
        break;
    case message::kDeskSnapshot:
        if (coordinator_)
            handlePeerProposal(frame);
        else
            handleLayoutProposal(frame);
        break;
    case message::kSelection:
        handleDisplaySelection(frame);
        break;
    case message::kPointerMotion:
        handlePointerMotion(frame, receivedNs);
        break;
    case message::kPointerReturn:
        handlePointerReturn(frame);
        break;
    case message::kPointerEntered:
        handlePointerEntered(frame);
        break;
    case message::kFileControl:
        if (fileSession_) px_files_receive(fileSession_, frame.data(), frame.size());
        break;
    default:
        // Display selection, desk snapshots, clipboard, pointer messages and reverse input are
        // handled by the parts of the session that own them.
        break;
    }
}
