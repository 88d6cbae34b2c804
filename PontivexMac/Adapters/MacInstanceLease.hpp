// A named, exclusive lease on a lock file that only one holder of this user may have at a time;
// the operating system releases it when the holding process ends, so a crashed holder never blocks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "Platform/Files.hpp"
#include "result.hpp"

class MacInstanceLease {
public:
    enum class LeaseError : std::uint8_t { unavailable, occupied };
    // Creating the directory fails with the system's error; the lock itself with a LeaseError.
    using InitError = std::variant<std::error_code, LeaseError>;

    static constexpr std::string_view kLockSuffix = ".lock";

    // Takes the lease `name` ("app", "sender") in directory, by default <data
    // home>/Tandemdesk/runtime.
    static px::Result<std::unique_ptr<MacInstanceLease>, InitError>
    acquire(std::string_view name, std::optional<std::filesystem::path> directory = std::nullopt);
    static std::filesystem::path defaultDirectory();

    MacInstanceLease(const MacInstanceLease&) = delete;
    MacInstanceLease& operator=(const MacInstanceLease&) = delete;
    ~MacInstanceLease();

    int descriptor() const noexcept { return descriptor_.get(); }

private:
    explicit MacInstanceLease(files::Fd descriptor) : descriptor_(std::move(descriptor)) {}

    files::Fd descriptor_;
};
