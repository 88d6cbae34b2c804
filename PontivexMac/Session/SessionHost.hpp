// What a part of a session (the pointer hand-over, the shared layout) may ask of the session that
// owns it: ending the connection, publishing its state, status lines, and sending frames on the
// session's stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SessionHost {
public:
    // Ends the connection; each part resets itself.
    virtual void disconnect(const std::string& reason) = 0;
    virtual void publishSnapshot() = 0;
    virtual void print(const std::string& line) const = 0;
    // Queues one frame of the live connection (queueNs 0: now).
    virtual void send(std::vector<std::uint8_t> frame, std::uint64_t captureNs,
                      std::uint64_t queueNs = 0) = 0;
    virtual std::uint64_t sessionStream() const = 0;
    virtual std::uint64_t nextSequence() = 0;
    // Not stopping and the run-gate ticket valid.
    virtual bool mayRoute() const = 0;

protected:
    ~SessionHost() = default;
};
