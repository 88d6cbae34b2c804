// The arrangement of both computers' displays, shared per device pair, and the two topologies it
// is made from. The connecting side coordinates it: it builds its desk router from its own pair
// file and shares the arrangement in a desk snapshot. The other side builds its router only from
// that snapshot, keeps a copy in its own pair file, and sends the user's edits as a proposal that
// the coordinator's next snapshot confirms or rejects.
//
// The part owns the desk router and the scroll normaliser, and the modifier policy forwarded keys
// are mapped with.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Adapters/MacDisplayTopology.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Displays.hpp"
#include "Session/CoreHandles.hpp"
#include "Session/LayoutProposal.hpp"
#include "Session/RemoteTopology.hpp"
#include "Session/SessionHost.hpp"

class SharedLayout {
public:
    static constexpr std::size_t kDeskBuffer = layout_proposal::kDeskBuffer;
    static constexpr std::size_t kProposalLimit = layout_proposal::kFileLimit;
    static constexpr const char* kProposalSuffix = layout_proposal::kFileSuffix;

    // What the layout needs from the rest of the session besides what every part may ask.
    class Host : public SessionHost {
    public:
        virtual std::uint64_t sequence() const = 0;
        virtual const std::string& lastFailure() const = 0;
        virtual void setLastFailure(std::string failure) = 0;
        // The pointer is at home and nothing the peer sent is held: no hand-over is under way.
        virtual bool atHome() const = 0;
        // At home, and nothing held on this side of the tap either: a layout may change here.
        virtual bool idle() const = 0;

    protected:
        ~Host() = default;
    };

    struct Settings {
        std::string deviceId; // own device id
        bool coordinator = false;
        std::string configPath;
        std::uint8_t preferredModifier = 0;
        std::int32_t modifierOverride = -1;
        std::uint32_t scrollOverride = 0;
    };

    // Reads a pending proposal beside the desk file (not on the coordinating side) and the local
    // displays.
    SharedLayout(Host& host, Settings settings, ScrollHandle scroll,
                 platform::DisplayService& displays, const platform::Clock& clock);
    SharedLayout(const SharedLayout&) = delete;
    SharedLayout& operator=(const SharedLayout&) = delete;

    // ---- Topologies (SharedLayout.cpp)
    // Enumerates the local displays again: true when they changed (the generation moved on).
    bool refreshLocalDisplays();
    void printLocalDisplays(std::ostream* out) const;
    TopologyHandle localTopology() const;
    // A core topology of these displays; none when the core refuses one.
    static TopologyHandle topologyOf(const std::string& deviceId, std::uint64_t generation,
                                     const std::vector<MacDisplayInfo>& displays);
    TopologyHandle peerTopologyHandle() const;
    // The peer's announced topology against what this side knew: the disconnect reason when it
    // may not be taken; its id and generation are recorded otherwise.
    std::optional<const char*> admitPeerTopology(const RemoteTopology& topology);
    void setPeerTopology(RemoteTopology topology) { remoteSnapshot_ = std::move(topology); }
    // A new connection: the peer's topology and the shared arrangement are learnt again; the
    // modifier policy follows the peer's platform.
    void connectionOpened(std::uint8_t peerPlatform);
    // The connection ended: the desk router waits at home for the next one.
    void resetDesk() const;
    void freeDesk() { desk_.reset(); }

    // ---- The shared arrangement
    void applyDesk();
    void sendDeskSnapshot();
    // The coordinator's snapshot, on the side that does not coordinate.
    void handleLayoutProposal(const std::vector<std::uint8_t>& frame);
    // A proposal of the peer, on the coordinating side.
    void handlePeerProposal(const std::vector<std::uint8_t>& frame);
    // A layout edited in the interface, saved against the generations it was made for: the
    // result code and whether a snapshot should follow. The caller has ended the connection.
    std::pair<int, bool> saveEditedLayout(const std::vector<std::uint8_t>& document,
                                          std::uint64_t localGeneration,
                                          std::uint64_t remoteGeneration, const PxTopology* local,
                                          const PxTopology* remote);
    // The pair's stored arrangement copied into buffer: its length, or -1.
    std::int64_t loadPairDesk(std::vector<char>& buffer) const;
    // The desk document a snapshot shows.
    std::optional<std::string> deskJSON() const;

    // Read-outs.
    bool coordinator() const { return settings_.coordinator; }
    const std::string& deviceId() const { return settings_.deviceId; }
    PxDesk* desk() const { return desk_.get(); }
    PxScroll* scroll() const { return scroll_.get(); }
    std::uint8_t modifierPolicy() const { return modifierPolicy_; }
    bool hasStagedProposal() const { return stagedDesk_.has_value(); }
    bool proposalAwaitingAnswer() const { return stagedDeskSent_; }
    // The confirmation of a sent proposal is bounded by the hand-over limit.
    bool proposalExpired(std::uint64_t nowMs, std::uint64_t limitMs) const {
        return stagedDeskSent_ && nowMs - stagedDeskStartedMs_ >= limitMs;
    }
    const std::optional<RemoteTopology>& remoteTopology() const { return remoteSnapshot_; }
    std::uint32_t peerCapabilities() const {
        return remoteSnapshot_ ? remoteSnapshot_->capabilities : 0;
    }
    std::uint64_t remoteTopologyGeneration() const { return remoteTopologyGeneration_; }
    const std::vector<MacDisplayInfo>& localDisplays() const { return localDisplays_; }
    std::uint64_t localTopologyGeneration() const { return localTopologyGeneration_; }
    bool topologyCheckDue(std::uint64_t nowMs, std::uint64_t periodMs) {
        if (nowMs - lastTopologyCheckMs_ < periodMs) return false;
        lastTopologyCheckMs_ = nowMs;
        return true;
    }

private:
    void answerStagedProposal(const json::Value& adoptedConfig);
    void sendStagedProposal();
    void dropStagedProposal();

    Host& host_;
    Settings settings_;
    platform::DisplayService& displays_;
    const platform::Clock& clock_;
    ScrollHandle scroll_;
    std::int32_t modifierOverride_;
    std::int32_t preferredModifierOverride_;
    std::uint8_t modifierPolicy_;

    std::optional<std::string> sharedDeskJSON_;
    std::optional<std::vector<std::uint8_t>> stagedDesk_;
    bool stagedDeskSent_ = false;
    std::uint64_t stagedDeskStartedMs_ = 0;
    DeskHandle desk_;

    std::optional<RemoteTopology> remoteSnapshot_;
    std::optional<std::string> remoteDeviceId_;
    std::uint64_t remoteTopologyGeneration_ = 0;
    std::vector<MacDisplayInfo> localDisplays_;
    std::uint64_t localTopologyGeneration_ = 1;
    std::uint64_t lastTopologyCheckMs_ = 0;
};
