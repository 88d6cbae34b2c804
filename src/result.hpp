// Errors as values: the small error kind every fallible core operation answers, and Result<T>.
// Our own minimal expected-like type, so the same code builds with GCC and with the clang of the
// fuzz build (whose concepts level does not enable the standard library's std::expected).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace px {

enum class ErrorKind : std::uint8_t {
    InvalidData,
    InvalidInput,
    PermissionDenied,
    Interrupted,
    TimedOut,
    ConnectionAborted,
    AlreadyExists,
    Other,
};

// Why an error happened, where a caller decides by it; most errors carry none.
enum class Cause : std::uint8_t {
    None,
    NoCommonProtocol, // the TLS handshake found no application protocol both sides speak
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;
    Cause cause = Cause::None;
};

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

inline Unexpected<Error> fail(ErrorKind kind, std::string text) {
    return {Error{kind, std::move(text)}};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Unexpected<G> e) : error_(std::move(e.error)), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const {}

    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace px

// Returns the error of a failed result from the enclosing function, which answers a Result:
// PX_TRY(expr) checks a status; PX_TRY(var, expr) also binds the result to var for what follows.
#define PX_TRY(...) PX_TRY_PICK(__VA_ARGS__, PX_TRY_BIND, PX_TRY_CHECK, )(__VA_ARGS__)
#define PX_TRY_PICK(a, b, chosen, ...) chosen
#define PX_TRY_CHECK(expr)                                                                         \
    do {                                                                                           \
        if (auto px_try_result = (expr); !px_try_result)                                           \
            return px::unexpected(std::move(px_try_result).error());                               \
    } while (0)
#define PX_TRY_BIND(var, expr)                                                                     \
    auto var = (expr);                                                                             \
    if (!var) return px::unexpected(std::move(var).error())
