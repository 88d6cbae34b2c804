// Frames from the peer, handed to the part of the session that owns their type.
#include "Session/MacSessionController.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

void MacSessionController::handleFrame(const std::vector<std::uint8_t>& frame,
                                       std::uint64_t receivedNs) {
    // Frames shorter than the header are dropped without a word. So are frames that arrive while
    // disconnected or stopping, and frames that arrive while a gate exists but the ticket has
    // lapsed. None of them reach the observer.
    if (frame.size() < PX_FRAME_HEADER_SIZE || !link_.isConnected() || stopping_ ||
        (gate_ && !ticketValid()))
        return;
    // The observer sees each frame that passed the checks, with its receive time, before any
    // handler runs.
    if (frameObserver_) frameObserver_(frame, receivedNs);
    switch (readU16(frame, PX_FRAME_TYPE_OFFSET)) {
    case PX_FRAME_HEARTBEAT:
        answerHeartbeat(frame);
        break;
    case PX_FRAME_HEARTBEAT_ACK:
        link_.acknowledgementReceived(frame);
        break;
    case PX_FRAME_TOPOLOGY:
        if (auto topology = RemoteTopology::decode(frame))
            handlePeerTopology(*topology);
        else
            disconnect("invalid peer topology");
        break;
    case PX_FRAME_DESK_SNAPSHOT:
        // On the coordinating side a desk snapshot is the peer's proposal; on the other side it is
        // a layout proposal.
        if (layout_.coordinator())
            layout_.handlePeerProposal(frame);
        else
            layout_.handleLayoutProposal(frame);
        break;
    case PX_FRAME_CLIPBOARD:
        handleClipboardFrame(frame);
        break;
    case PX_FRAME_DISPLAY_SELECTION:
        handover_.handleDisplaySelection(frame);
        break;
    case PX_FRAME_POINTER_MOTION:
        handover_.handlePointerMotion(frame, receivedNs);
        break;
    case PX_FRAME_POINTER_RETURN:
        handover_.handlePointerReturn(frame);
        break;
    case PX_FRAME_POINTER_ENTERED:
        handover_.handlePointerEntered(frame);
        break;
    case PX_FRAME_FILE_CONTROL:
        handleFileControl(frame);
        break;
    case PX_FRAME_POINTER_POSITION:
        handover_.handleSharedPosition(frame, receivedNs);
        break;
    // Any type not listed here is handed to handleReverseInput.
    default:
        handover_.handleReverseInput(frame, receivedNs);
        break;
    }
}

void MacSessionController::answerHeartbeat(const std::vector<std::uint8_t>& frame) {
    // A heartbeat from a peer that did not negotiate PX_CAP_HEARTBEAT ends the connection.
    if (!(peerCapabilities() & PX_CAP_HEARTBEAT)) {
        disconnect("unnegotiated peer heartbeat");
        return;
    }
    // It is answered only while the handover has handles and the link is up; otherwise it is
    // ignored.
    if (handover_.hasHandles() && link_.isConnected()) link_.answerHeartbeat(frame);
}
