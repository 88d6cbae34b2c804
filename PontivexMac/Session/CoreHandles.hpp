// Owners of the core handles the session holds: each frees its handle exactly once, with the
// core's own free function. Handles whose free may block (connections, endpoints) are given to
// the transport queue with releaseOn, behind every block already queued that may still use them.
#pragma once

#include <memory>
#include <utility>

#include "Platform/SerialQueue.hpp"
#include "pontivex.h"

template <auto Free> struct CoreFree {
    template <class T> void operator()(T* handle) const { Free(handle); }
};

template <class T, auto Free> using CoreHandle = std::unique_ptr<T, CoreFree<Free>>;

using ClientHandle = CoreHandle<PxClient, px_client_free>;
using ServerHandle = CoreHandle<PxServer, px_server_free>;
using LifecycleHandle = CoreHandle<PxLifecycle, px_lifecycle_free>;
using ConnectionHandle = CoreHandle<PxConnection, px_connection_free>;
using FilesHandle = CoreHandle<PxFiles, px_files_free>;
using ScrollHandle = CoreHandle<PxScroll, px_scroll_free>;
using RouterHandle = CoreHandle<PxRouter, px_router_free>;
using DuplexHandle = CoreHandle<PxDuplex, px_duplex_free>;
using SelectionGateHandle = CoreHandle<PxSelectionGate, px_selection_gate_free>;
using LocalPointerHandle = CoreHandle<PxLocalPointer, px_pointer_local_free>;
using DeskHandle = CoreHandle<PxDesk, px_desk_free>;
using TopologyHandle = CoreHandle<PxTopology, px_topology_free>;

// Frees the handle on the queue, after every block queued before; also when the block is dropped
// unrun (the queue ended first).
template <class Handle> void releaseOn(platform::SerialQueue& queue, Handle handle) {
    if (!handle) return;
    queue.async([owned = std::make_shared<Handle>(std::move(handle))] { owned->reset(); });
}
