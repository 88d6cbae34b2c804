// Change notifications of the app model: observers registered with a token that unregisters them
// when it is dropped, so a view that goes away is never called again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// The published members a notification names; `other` covers everything else (readiness,
// permissions, peers) that only derived values such as the start blocker depend on.
enum class ModelProperty : std::uint8_t { settings, message, session, sessionBusy, other };

class ModelObservers {
public:
    using Callback = std::function<void(ModelProperty)>;

    // Move-only; dropping it removes the observer (also when the model went first).
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept = default;
        Token& operator=(Token&&) noexcept;
        ~Token();

    private:
        friend class ModelObservers;
        struct State;
        Token(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        void release();
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    ModelObservers();
    [[nodiscard]] Token add(Callback callback);
    // Calls every observer registered now; one removed during the round is not called.
    void notify(ModelProperty property) const;

private:
    std::shared_ptr<Token::State> state_;
};
