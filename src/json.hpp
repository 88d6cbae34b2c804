// Strict JSON shared by every document: a small DOM read through RapidJSON's SAX reader and
// written with keys in the order they were added (or in ascending byte order on request).
//
// Reading (`parse`, `parse_in_situ`):
// - the size cap is checked before any byte is parsed; a byte-order mark, a NUL byte, invalid
//   UTF-8, anything after the one root value, or nesting deeper than kMaxDepth is refused;
// - an object that holds the same key twice is refused, whatever its depth;
// - numbers keep whether they came as integer tokens: `Value::integer<T>()` answers only for an
//   integer token within T's range (no fraction, exponent or sign where T is unsigned);
// - unknown keys are the reader's business: a document reader looks up the keys it knows with
//   `Value::find` and never sees the others.
// Every failure is ErrorKind::InvalidData with the text "invalid JSON" (or "JSON text too large");
// document readers usually replace it by their own error.
//
// Secrets: all DOM storage (strings, arrays, members) and the reader's scratch space are wiped
// before release, so a document holding a private key leaves nothing behind once its Value is
// dropped. `parse_in_situ` decodes strings inside the caller's buffer (which the caller wipes);
// `write_secret` answers the text in a wiping buffer.
//
// Writing (`write`): Form::Compact has no whitespace at all; Form::File indents by two spaces per
// level, puts each member and each element of a non-empty array on its own line, writes ": "
// between key and value, `[]` and `{}` for empty containers and no line break at the end.
//
// Typical reader:
//   auto doc = json::parse(text, kMaxBytes);
//   if (!doc || !doc->is_object()) return error;
//   const json::Value* v = doc->find("version");          // null when absent
//   auto version = v ? v->integer<std::uint16_t>() : std::nullopt;
// Typical writer:
//   json::Value o = json::Value::object();
//   o.add("version", json::Value::integer(1)).add("name", json::Value::string(name));
//   std::string text = json::write(o, json::Form::Compact);
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "secret.hpp"

namespace json {

inline constexpr std::size_t kMaxDepth = 128;

// A std allocator that wipes every block before releasing it.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        px::wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct Member;

class Value {
public:
    using Array = std::vector<Value, WipingAllocator<Value>>;
    using Object = std::vector<Member, WipingAllocator<Member>>;

    Value() = default; // null
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value null() { return {}; }
    static Value boolean(bool b);
    static Value string(std::string_view s);
    static Value array();
    static Value object();
    // Any integer type; bool is refused at compile time (use boolean()).
    template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    static Value integer(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) return from_integer(true, 0 - static_cast<std::uint64_t>(v));
        }
        return from_integer(false, static_cast<std::uint64_t>(v));
    }
    static Value floating(double d);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }

    // Typed views: none when the value is of another kind (or out of T's range).
    std::optional<bool> boolean() const noexcept;
    std::optional<std::string_view> string() const noexcept;
    std::optional<double> floating() const noexcept; // a number with a fraction or exponent
    template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    std::optional<T> integer() const noexcept {
        if (kind_ != Kind::Integer) return std::nullopt;
        if (negative_) {
            if constexpr (std::is_signed_v<T>) {
                const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
                if (magnitude_ > limit) return std::nullopt;
                return static_cast<T>(0 - magnitude_); // two's complement, in range
            } else {
                return std::nullopt;
            }
        }
        if (magnitude_ > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(magnitude_);
    }
    // Elements of an array (empty for other kinds) and members of an object (empty otherwise).
    std::span<const Value> items() const noexcept;
    std::span<const Member> members() const noexcept;
    // The value of an object's member, or null when absent or when this is not an object.
    const Value* find(std::string_view key) const noexcept;

    // Building. `add` appends a member to an object (the caller keeps keys unique); `push`
    // appends an element to an array. Both answer *this for chaining; on other kinds they throw
    // std::logic_error (a programming error).
    Value& add(std::string_view key, Value v);
    Value& push(Value v);
    void reserve(std::size_t n); // members or elements, to avoid regrowth

    bool operator==(const Value& other) const;

private:
    friend class Builder;
    static Value from_integer(bool negative, std::uint64_t magnitude);
    void clear() noexcept;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    bool negative_ = false;
    std::uint64_t magnitude_ = 0;
    double float_ = 0;
    std::unique_ptr<String> string_;
    std::unique_ptr<Array> array_;
    std::unique_ptr<Object> object_;
};

struct Member {
    String key;
    Value value;
    ~Member();
    Member() = default;
    Member(String k, Value v) : key(std::move(k)), value(std::move(v)) {}
    Member(const Member&) = default;
    Member(Member&&) noexcept = default;
    Member& operator=(const Member&) = default;
    Member& operator=(Member&&) noexcept = default;
    bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// Reads one JSON text of at most max_bytes bytes.
px::Result<Value> parse(std::string_view text, std::size_t max_bytes);
// The same, decoding strings inside buffer (which is changed); the caller wipes buffer afterwards.
px::Result<Value> parse_in_situ(std::span<char> buffer, std::size_t max_bytes);

enum class Form : std::uint8_t { Compact, File };
enum class KeyOrder : std::uint8_t { AsAdded, Ascending }; // Ascending: byte order, recursively

std::string write(const Value& v, Form form, KeyOrder order = KeyOrder::AsAdded);
// The same text in a wiping buffer, for documents that hold secrets.
px::SecretBytes write_secret(const Value& v, Form form, KeyOrder order = KeyOrder::AsAdded);

} // namespace json
