// Change notifications of the app model: one per published property, and a combined one that
// hears every property. Observers are registered with a token that removes them when dropped, so
// a view that goes away is never called again. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

enum class AppProperty : std::uint8_t {
    settings,
    publicID,
    peers,
    nearby,
    accessibility,
    inputMonitoring,
    status,
    message,
    session,
    pairing,
    pairingBusy,
    sessionBusy,
    ready,
    setupVisible,
    setupPointerChecked,
    setupKeyboardChecked,
    setupClipboardChecked,
    setupLayoutEditing,
};

class AppObservers {
public:
    using Callback = std::function<void(AppProperty)>;

    // Move-only; dropping it removes the observer (also when the model went first).
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        ~Token();

    private:
        friend class AppObservers;
        struct State;
        Token(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        void release();
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    AppObservers();
    // One property only.
    [[nodiscard]] Token observe(AppProperty property, std::function<void()> callback);
    // Every property.
    [[nodiscard]] Token observeAll(Callback callback);
    // Calls the observers registered now; one removed during the round is not called.
    void notify(AppProperty property) const;

private:
    std::shared_ptr<Token::State> state_;
};
