// The C handles behind the opaque pointers of the entry points: each holds its module's C++ object
// and nothing else. Modules never see these types; the entry points unwrap them.
#pragma once

#include <memory>

#include "clipboard.hpp"
#include "connection.hpp"
#include "desk_router.hpp"
#include "duplex.hpp"
#include "edge.hpp"
#include "file_transfer.hpp"
#include "lifecycle.hpp"
#include "local_pointer.hpp"
#include "network.hpp"
#include "routing.hpp"
#include "scroll.hpp"
#include "selection.hpp"
#include "topology.hpp"

// A topology owned by the application until px_topology_free.
struct PxTopology {
    topology::TopologyUpdate value;
};

struct PxLifecycle {
    lifecycle::Lifecycle value;
};

struct PxScroll {
    scroll::ScrollNormalizer value;
};

struct PxDesk {
    virtual_desk::DeskRouter router;
};

struct PxEdge {
    edge::EdgeTracker tracker;
};

// One shared reference to an attempt; the sockets that share it hold their own.
struct PxConnectAttempt {
    std::shared_ptr<network::ConnectAttempt> attempt;
};

struct PxClient {
    connection::Client client;
};

struct PxServer {
    connection::Server server;
};

struct PxConnection {
    connection::ConnectionPtr connection;
};

struct PxDuplex {
    duplex::Duplex value;
};

struct PxSelectionGate {
    selection::SelectionGate gate;
};

struct PxRouter {
    routing::Router router;
};

struct PxLocalPointer {
    local_pointer::LocalPointer pointer;
};

struct PxClipboard {
    clipboard::ClipboardSync sync;
};

struct PxFiles {
    file_transfer::FileSession session;
};

namespace ffi {

// False for null, and where connection::usable is false.
inline bool connection_usable(const PxConnection* connection) {
    return connection && connection->connection && connection::usable(*connection->connection);
}

} // namespace ffi
