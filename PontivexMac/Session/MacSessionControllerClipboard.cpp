// Clipboard text and the file-transfer hooks of a session. The core never creates a file-transfer
// session, so the file hooks stay inactive; they are kept so the controller works unchanged should
// it provide one.
#include <array>
#include <string_view>

#include "AppAPI/L10n.hpp"
#include "Session/MacClipboardSession.hpp"
#include "Session/MacSessionController.hpp"
#include "text.hpp"

// ---- Clipboard session ------------------------------------------------------------------------

std::unique_ptr<MacClipboardSession> MacClipboardSession::create(const PxConnection* connection,
                                                                 bool enabled, bool coordinator,
                                                                 platform::Pasteboard& board) {
    // px_clipboard_new is given 0 when this side coordinates and 1 otherwise. A null result makes
    // create return nullptr, so the controller ends up with no clipboard session, and every later
    // use of clipboardSession_ checks for that.
    PxClipboard* state = px_clipboard_new(connection, coordinator ? 0 : 1, enabled);
    if (!state) return nullptr;
    return std::unique_ptr<MacClipboardSession>(new MacClipboardSession(state, board));
}

MacClipboardSession::MacClipboardSession(PxClipboard* state, platform::Pasteboard& board)
    : state_(state), clipboard_(board) {}

// state_ belongs to this session and is released here, once, when the session is destroyed.
MacClipboardSession::~MacClipboardSession() {
    px_clipboard_free(state_);
}

void MacClipboardSession::peer(std::uint32_t capabilities) {
    px_clipboard_peer(state_, capabilities);
}

bool MacClipboardSession::receive(const std::vector<std::uint8_t>& frame) {
    return px_clipboard_receive(state_, frame.data(), frame.size()) == 1;
}

void MacClipboardSession::poll(const std::function<bool()>& allowed) {
    // allowed() is asked before anything is read, so a session that is stopping or has lost its
    // link never touches the pasteboard.
    if (!allowed()) return;
    const bool ready = px_clipboard_ready(state_) == 1;
    // Only a change of readiness since the last tick enters this branch. When readiness returns,
    // the pasteboard is marked seen unless firstEnable_ is set, and firstEnable_ is cleared
    // afterwards. So only the first enabling leaves the content already on the pasteboard free to
    // be read as a change and offered.
    if (ready != ready_) {
        if (!ready) {
            // Whatever is copied while sync is off stays on this computer.
            clipboard_.markCurrentSeen();
            ready_ = false;
            return;
        }
        if (!firstEnable_) clipboard_.markCurrentSeen();
        ready_ = true;
        firstEnable_ = false;
    } else if (!ready) {
        return;
    }

    const auto local = clipboard_.read();
    if (local.changed) {
        // The newest copy is the user's: a text of the peer not yet written is older and is
        // dropped with whatever was queued, then the new text (if any) is offered.
        px_clipboard_local_changed(state_);
        // allowed() is asked a second time because reading the pasteboard comes in between; a copy
        // with no text only clears what was queued.
        if (local.text && allowed()) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(local.text->data());
            // When observe does not take the text, the change is reported again, leaving the core
            // as after a copy with no text.
            if (!px_clipboard_observe(state_, bytes, local.text->size()))
                px_clipboard_local_changed(state_);
        }
    }
    // Peer text is applied after the local check, so a copy the user made on this tick has already
    // dropped any older peer text.
    applyRemoteText(allowed);
}

void MacClipboardSession::applyRemoteText(const std::function<bool()>& allowed) {
    // A probe with no buffer and size 0: -1 means no peer text is waiting, so the buffer is
    // neither allocated nor filled.
    if (px_clipboard_text(state_, nullptr, 0) == -1) return;
    // The kTextBuffer-byte buffer is made on first use and reused on later ticks.
    if (text_.size() != kTextBuffer) text_.assign(kTextBuffer, 0);
    const auto n = px_clipboard_text(state_, text_.data(), text_.size());
    // A negative count leaves the text unapplied in the core, so the next tick asks for it again.
    if (n < 0) return;
    const std::string text(reinterpret_cast<const char*>(text_.data()),
                           static_cast<std::size_t>(n));
    if (!text::valid_utf8(text)) {
        // It can never be written; keeping it would only read it again at every tick.
        px_clipboard_applied(state_);
        return;
    }
    // The text is marked applied only when the write succeeds; a failed write, for example when
    // allowed() turns false, leaves it pending for the next tick.
    if (clipboard_.write(text, allowed)) px_clipboard_applied(state_);
}

std::optional<std::vector<std::uint8_t>> MacClipboardSession::nextFrame(std::uint64_t stream,
                                                                        std::uint64_t sequence) {
    // A fresh kFrameBuffer-byte buffer is cut down to the n bytes written; zero or a negative
    // count means there is nothing to send.
    std::vector<std::uint8_t> frame(kFrameBuffer, 0);
    const auto n = px_clipboard_next(state_, stream, sequence, frame.data(), frame.size());
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

std::string MacClipboardSession::statusText() const {
    static constexpr std::array<std::string_view, 6> kTexts = {
        L10n::key("Wyłączony na tym komputerze"),
        L10n::key("Oczekiwanie na dane urządzenia"),
        L10n::key("Zaktualizuj aplikację drugiego komputera — brak obsługi schowka"),
        L10n::key("Oczekiwanie na zgodę aplikacji drugiego komputera"),
        L10n::key("Wyłączony na drugim komputerze — włącz synchronizację na obu urządzeniach"),
        L10n::key("Gotowy — kopiuj i wklejaj tekst w obu kierunkach"),
    };
    const auto code = px_clipboard_status(state_);
    // A status code past the table maps to the last entry; for example, code 9 gives index 5.
    return std::string(kTexts[code < kTexts.size() ? code : kTexts.size() - 1]);
}

// ---- The controller's clipboard duties --------------------------------------------------------

void MacSessionController::startClipboardSession() {
    // A pasteboard supplied through services_ takes precedence over the live one.
    platform::Pasteboard& board =
        services_.pasteboard ? *services_.pasteboard : platform::livePasteboard();
    clipboardSession_ = MacClipboardSession::create(link_.connection(), clipboardEnabled_,
                                                    layout_.coordinator(), board);
}

bool MacSessionController::clipboardAllowed() const {
    // Session traffic needs the controller not to be stopping, a valid ticket and a connected
    // link.
    return !stopping_ && ticketValid() && link_.isConnected();
}

void MacSessionController::handleClipboardFrame(const std::vector<std::uint8_t>& frame) {
    // A clipboard frame that arrives with no session, or that the core refuses, ends the whole
    // connection.
    if (!clipboardSession_ || !clipboardSession_->receive(frame))
        disconnect("clipboard control rejected");
}

void MacSessionController::exchangeClipboardAndFiles() {
    // The poll runs first, so a fresh local copy is queued before frames are drained; the
    // file-control frame goes out before any clipboard frame.
    if (clipboardSession_) clipboardSession_->poll([this] { return clipboardAllowed(); });
    sendFileControl();
    // At most kClipboardFramesPerTick frames go out per tick. Each is built for sequence()+1, and
    // the link's sequence advances only when a frame is actually produced, so sequence numbers
    // have no gaps.
    for (int i = 0; i < kClipboardFramesPerTick && clipboardSession_ && link_.isConnected(); ++i) {
        auto frame = clipboardSession_->nextFrame(link_.sessionStream(), link_.sequence() + 1);
        if (!frame) break;
        link_.nextSequence();
        send(std::move(*frame), 0);
    }
}

// ---- File-transfer hooks ----------------------------------------------------------------------

PxFiles* MacSessionController::activeFileSession() const {
    // Every file hook passes through here. It gives null while stopping, with an invalid ticket,
    // when disconnected, or when the peer lacks PX_CAP_FILE_TRANSFER; fileSession_ itself may also
    // be empty.
    if (stopping_ || !ticketValid() || !link_.isConnected() ||
        !(peerCapabilities() & PX_CAP_FILE_TRANSFER))
        return nullptr;
    return fileSession_.get();
}

bool MacSessionController::sendFile(const std::string& path) {
    PxFiles* files = activeFileSession();
    if (!files) return false;
    const bool offered = px_files_send(files, path.c_str()) == 1;
    // The snapshot is published whether or not the offer was taken.
    publishSnapshot();
    return offered;
}

bool MacSessionController::decideFile(const std::string& id,
                                      const std::optional<std::string>& destination) {
    PxFiles* files = activeFileSession();
    if (!files) return false;
    const bool decided =
        px_files_decide(files, id.c_str(), destination ? destination->c_str() : nullptr) == 1;
    publishSnapshot();
    return decided;
}

void MacSessionController::handleFileControl(const std::vector<std::uint8_t>& frame) {
    PxFiles* files = activeFileSession();
    if (!files) return;
    // Its result is ignored: unlike a refused clipboard frame, a refused file frame does not end
    // the connection.
    px_files_receive(files, frame.data(), frame.size());
    publishSnapshot();
}

void MacSessionController::sendFileControl() {
    PxFiles* files = activeFileSession();
    if (!files) return;
    std::vector<std::uint8_t> frame(kFileControlBuffer, 0);
    const auto n = px_files_next(files, link_.sessionStream(), link_.sequence() + 1, frame.data(),
                                 frame.size());
    // A count of 0 means nothing is queued, and the sequence is left unused.
    if (n == 0) return;
    link_.nextSequence();
    frame.resize(n);
    send(std::move(frame), 0);
}
