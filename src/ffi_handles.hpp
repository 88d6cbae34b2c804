// The C handles behind the opaque pointers of the desk, hand-over and input-router entry points:
// each holds its module's C++ object and nothing else.
#pragma once

#include "desk_router.hpp"
#include "duplex.hpp"
#include "routing.hpp"

struct PxDesk {
    virtual_desk::DeskRouter router;
};

struct PxDuplex {
    duplex::Duplex value;
};

struct PxRouter {
    routing::Router router;
};
