// Tests that need root and network namespaces skip where the machine cannot give them. Where the
// test command found that it can (PX_REQUIRE_NAMESPACES=1), a skip would hide a test that must
// run there, so the test fails instead, with the same reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace namespace_skip {

inline bool required() {
    const char* value = std::getenv("PX_REQUIRE_NAMESPACES");
    return value && std::string_view(value) == "1";
}

} // namespace namespace_skip

// Use as a statement in a test body or SetUp.
#define PX_SKIP_WITHOUT_NAMESPACES(reason)                                                         \
    do {                                                                                           \
        if (::namespace_skip::required())                                                          \
            GTEST_FAIL() << (reason) << " (PX_REQUIRE_NAMESPACES=1: this test must run here)";     \
        GTEST_SKIP() << (reason);                                                                  \
    } while (0)
