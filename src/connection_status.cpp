/*
 * Maps a failed connection's error to a phase: no shared protocol first, then refused identity or
 * data, else none.
 */
#include "connection_status.hpp"

namespace connection_status {

std::uint8_t ConnectionPhase::failure(const px::Error& error) {
    if (error.cause == px::Cause::NoCommonProtocol) return kIncompatibleVersion;
    if (error.kind == px::ErrorKind::PermissionDenied || error.kind == px::ErrorKind::InvalidData)
        return kAuthenticationFailed;
    return kNone;
}

} // namespace connection_status
