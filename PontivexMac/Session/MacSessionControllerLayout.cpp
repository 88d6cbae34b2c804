// The arrangement of both computers' displays, shared per device pair. The connecting side
// coordinates it: it builds its desk router from its own pair file and shares the arrangement in a
// desk snapshot. The other side builds its router only from that snapshot, keeps a copy in its own
// pair file, and sends the user's edits as a proposal that the coordinator's next snapshot
// confirms or rejects.
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "Session/MacSessionController.hpp"
#include "Session/SessionFrameBytes.hpp"
#include "files.hpp"
#include "json.hpp"

using namespace sessionFrame;

namespace {

using Topology = std::unique_ptr<PxTopology, decltype(&px_topology_free)>;

Topology owned(PxTopology* topology) {
    return Topology(topology, &px_topology_free);
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON object parsed from bytes, or none.
std::optional<json::Value> parseObject(std::span<const std::uint8_t> bytes, std::size_t limit) {
    auto parsed = json::parse(textOf(bytes), limit);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// The payload of a type-13 frame as a JSON object.
std::optional<json::Value> payloadObject(const std::vector<std::uint8_t>& frame) {
    if (frame.size() <= kHeaderSize) return std::nullopt;
    return parseObject(std::span(frame).subspan(kHeaderSize), MacSessionController::kMaxFrame);
}

// One canonical form, so that documents differing only in key order or spacing compare equal.
std::string sortedJson(const json::Value& value) {
    return json::write(value, json::Form::Compact, json::KeyOrder::Ascending);
}

// What an answer is compared with: the placements. The coordinator stores a proposal under its
// own modifier and scroll settings, so those may come back changed although it was adopted.
std::optional<std::string> placementsOf(const json::Value& config) {
    const json::Value* placements = config.find("placements");
    if (!placements) return std::nullopt;
    return sortedJson(*placements);
}

// The proposal frame of a layout document, or none when it is no JSON object or does not fit one
// frame.
std::optional<std::vector<std::uint8_t>>
proposalFrame(std::span<const std::uint8_t> document, std::uint64_t sourceGeneration,
              std::uint64_t targetGeneration, std::uint64_t stream, std::uint64_t sequence) {
    auto config = parseObject(document, MacSessionController::kDeskBuffer);
    if (!config) return std::nullopt;
    json::Value proposal = json::Value::object();
    proposal.add("version", json::Value::integer(1))
        .add("proposal", json::Value::boolean(true))
        .add("source_generation", json::Value::integer(sourceGeneration))
        .add("target_generation", json::Value::integer(targetGeneration))
        .add("config", std::move(*config));
    const std::string text = json::write(proposal, json::Form::Compact);
    std::vector<std::uint8_t> frame(MacSessionController::kMaxFrame, 0);
    const auto n = px_desk_proposal_encode(text.data(), text.size(), stream, sequence, frame.data(),
                                           frame.size());
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

} // namespace

std::int64_t MacSessionController::loadPairDesk(std::vector<char>& buffer) const {
    return px_app_desk_load(configPath_.c_str(), buffer.data(), buffer.size());
}

void MacSessionController::applyDesk() {
    sharedDeskJSON_.reset();
    px_desk_free(std::exchange(desk_, nullptr));
    if (!remoteSnapshot_) return;
    auto local = owned(buildLocalTopology());
    if (!local) return;
    // The other side's router comes only from the coordinator's snapshot.
    if (!coordinator_) return;
    auto remote =
        owned(px_topology_decode(remoteSnapshot_->frame.data(), remoteSnapshot_->frame.size()));
    if (!remote) {
        disconnect("remote topology decode");
        return;
    }
    desk_ = px_desk_new(local.get(), remote.get(), configPath_.c_str(), modifierOverride_,
                        scrollOverride_);
    if (!desk_) {
        lastFailure_ = "layout needs review";
        publishSnapshot();
        return;
    }
    if (PxScroll* scroll = px_scroll_new(px_desk_scroll_scale(desk_))) {
        px_scroll_free(scroll_);
        scroll_ = scroll;
    }
    modifierPolicy_ = px_desk_modifier(desk_) == 1 ? 1 : 0;
    px_desk_reset(desk_);
    if (lastFailure_ == "layout needs review") lastFailure_ = "none";
    sendDeskSnapshot();
    print("status=desk-ready config=" + configPath_ +
          "; move away from the configured edge to arm transfer");
}

void MacSessionController::sendDeskSnapshot() {
    if (!coordinator_ || !desk_ || !(peerCapabilities() & capability::kReverseControl)) return;
    ++sequence_;
    std::vector<std::uint8_t> frame(kMaxFrame, 0);
    const auto n = px_desk_snapshot(desk_, localTopologyGeneration_, remoteTopologyGeneration_,
                                    session_, sequence_, frame.data(), frame.size());
    if (n <= 0) {
        disconnect("shared layout exceeds control limit");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    send(std::move(frame), 0);
}

void MacSessionController::handlePeerProposal(const std::vector<std::uint8_t>& frame) {
    if (!(peerCapabilities() & capability::kHeartbeat)) {
        disconnect("unnegotiated layout edit");
        return;
    }
    const auto document = payloadObject(frame);
    const json::Value* flag = document ? document->find("proposal") : nullptr;
    if (!flag || flag->boolean() != true) {
        disconnect("unnegotiated layout edit");
        return;
    }
    // Busy, or a proposal that cannot be checked: the unchanged arrangement is the answer.
    const json::Value* source = document->find("source_generation");
    const json::Value* target = document->find("target_generation");
    const json::Value* config = document->find("config");
    const auto sourceGeneration = source ? source->integer<std::uint64_t>() : std::nullopt;
    const auto targetGeneration = target ? target->integer<std::uint64_t>() : std::nullopt;
    const bool idle = duplex_ && px_duplex_state(duplex_) == kDuplexLocal && tap_ &&
                      tap_->isClearToTransfer() && injector_.isClear();
    if (!idle || !sourceGeneration || !targetGeneration || !config || !remoteSnapshot_) {
        sendDeskSnapshot();
        return;
    }
    auto local = owned(buildLocalTopology());
    auto remote =
        owned(px_topology_decode(remoteSnapshot_->frame.data(), remoteSnapshot_->frame.size()));
    if (!local || !remote) {
        sendDeskSnapshot();
        return;
    }
    const std::string configText = json::write(*config, json::Form::Compact);
    const auto result = px_app_desk_save(
        configPath_.c_str(), reinterpret_cast<const std::uint8_t*>(configText.data()),
        configText.size(), local.get(), remote.get(), *sourceGeneration, *targetGeneration);
    if (result == PX_DESK_SAVED) {
        applyDesk(); // the new snapshot is the confirmation
        publishSnapshot();
    } else {
        sendDeskSnapshot();
    }
}

void MacSessionController::handleLayoutProposal(const std::vector<std::uint8_t>& frame) {
    const bool idle = !stopping_ && ticketValid() && duplex_ &&
                      px_duplex_state(duplex_) == kDuplexLocal && tap_ &&
                      tap_->isClearToTransfer() && injector_.isClear() && remoteSnapshot_;
    auto local = owned(idle ? buildLocalTopology() : nullptr);
    if (!local) {
        disconnect("shared layout outside idle session");
        return;
    }
    auto remote =
        owned(px_topology_decode(remoteSnapshot_->frame.data(), remoteSnapshot_->frame.size()));
    if (!remote) {
        disconnect("invalid coordinator topology");
        return;
    }
    const auto document = payloadObject(frame);
    const json::Value* config = document ? document->find("config") : nullptr;
    if (!config) {
        disconnect("invalid coordinator layout");
        return;
    }
    const std::string configText = sortedJson(*config);
    PxDesk* desk = px_desk_from_snapshot(frame.data(), frame.size(), local.get(), remote.get());
    if (!desk) {
        disconnect("invalid coordinator layout");
        return;
    }
    if (px_app_desk_save(configPath_.c_str(),
                         reinterpret_cast<const std::uint8_t*>(configText.data()),
                         configText.size(), local.get(), remote.get(), localTopologyGeneration_,
                         remoteTopologyGeneration_) != PX_DESK_SAVED) {
        px_desk_free(desk);
        disconnect("local layout cache unavailable");
        return;
    }
    px_desk_free(std::exchange(desk_, desk));
    px_desk_reset(desk_);
    // The local preference for physical modifiers wins over the shared arrangement.
    modifierPolicy_ = modifierOverride_ == 1 ? 1 : (px_desk_modifier(desk_) == 1 ? 1 : 0);
    sharedDeskJSON_ = configText;

    if (stagedDesk_ && stagedDeskSent_) {
        answerStagedProposal(*config);
    } else if (stagedDesk_) {
        sendStagedProposal();
    }
    publishSnapshot();
}

void MacSessionController::answerStagedProposal(const json::Value& adopted) {
    const auto staged = parseObject(*stagedDesk_, kDeskBuffer);
    const auto proposed = staged ? placementsOf(*staged) : std::nullopt;
    if (!proposed || proposed != placementsOf(adopted)) lastFailure_ = "layout proposal rejected";
    dropStagedProposal();
}

void MacSessionController::sendStagedProposal() {
    // A document that is no JSON object stays staged and is not sent.
    if (!parseObject(*stagedDesk_, kDeskBuffer)) return;
    auto frame = proposalFrame(*stagedDesk_, remoteTopologyGeneration_, localTopologyGeneration_,
                               session_, sequence_ + 1);
    if (!frame) {
        // It would never fit one frame: sending it again after every snapshot cannot help.
        lastFailure_ = "layout proposal rejected";
        dropStagedProposal();
        return;
    }
    ++sequence_;
    stagedDeskSent_ = true;
    stagedDeskStartedMs_ = nowMs();
    send(std::move(*frame), 0);
}

void MacSessionController::dropStagedProposal() {
    stagedDesk_.reset();
    stagedDeskSent_ = false;
    std::error_code ignored;
    std::filesystem::remove(configPath_ + kProposalSuffix, ignored);
}

void MacSessionController::applyEditedLayout(const std::vector<std::uint8_t>& document,
                                             std::uint64_t localGeneration,
                                             std::uint64_t remoteGeneration,
                                             std::function<void(int)> completion) {
    auto finish = [&completion](int code) {
        if (completion) completion(code);
    };
    checkLocalTopology();
    if (stopping_ || !remoteSnapshot_) {
        finish(PX_DESK_TOPOLOGY_CHANGED);
        return;
    }
    auto local = owned(buildLocalTopology());
    auto remote =
        owned(px_topology_decode(remoteSnapshot_->frame.data(), remoteSnapshot_->frame.size()));
    if (!local || !remote) {
        finish(PX_DESK_TOPOLOGY_CHANGED);
        return;
    }
    // Every older ticket becomes void: this session routes and accepts nothing more.
    if (gate_) gate_->action(AppRunGate::layoutChange);
    if (sessionTicket_) sessionTicket_->cancel();
    disconnect("layout changed");

    // A proposal has to travel in one frame; check it with the widest generations it may carry.
    constexpr auto kWidest = std::numeric_limits<std::uint64_t>::max();
    if (!coordinator_ && !proposalFrame(document, kWidest, kWidest, 1, 1)) {
        publishSnapshot();
        finish(PX_DESK_INVALID_INPUT);
        return;
    }
    const auto result =
        px_app_desk_save(configPath_.c_str(), document.data(), document.size(), local.get(),
                         remote.get(), localGeneration, remoteGeneration);
    if (result == PX_DESK_SAVED && !coordinator_) {
        if (!files::write_file_atomically(configPath_ + kProposalSuffix, textOf(document))) {
            finish(PX_DESK_NOT_WRITTEN);
            return;
        }
        stagedDesk_ = document;
    }
    publishSnapshot();
    finish(result);
}
