#include "connection_status.hpp"

#include "transport.hpp"

namespace connection_status {

std::uint8_t ConnectionPhase::failure(const px::Error& error) {
    // The secure stream reports a handshake without a common ALPN id with this one text.
    if (error.text == transport::kNoCommonProtocol) return kIncompatibleVersion;
    if (error.kind == px::ErrorKind::PermissionDenied || error.kind == px::ErrorKind::InvalidData)
        return kAuthenticationFailed;
    return kNone;
}

} // namespace connection_status
