// The application's own failures. They carry no text: whoever catches one chooses the message.
#pragma once

#include <cstdint>

enum class AppError : std::uint8_t {
    settings, // the settings file could not be loaded or saved
    identity, // the identity store or vault could not be opened
    identityFile, // the same, where the identity is kept in the private file store
};
