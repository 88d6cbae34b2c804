/*
 * Parses strict JSON into the Value DOM through RapidJSON's SAX reader and writes Values back out,
 * wiping every buffer that held document bytes. parse_span makes cheap rejections first, then
 * drives the iterative reader with Builder as its handler. Builder keeps a stack of open
 * containers, each paired with its key, and attaches every finished value to its parent or to the
 * root. Value holds the payload that kind_ selects, and clear wipes strings and numbers before
 * resetting to null. Writing walks a Value recursively through emit into a WipingOut buffer,
 * sorting object keys when asked.
 */
#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "text.hpp"

// RapidJSON 1.1's scratch stack adds offsets to its initial null pointer (harmless, but the
// sanitizers of the clang build report it).
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>
#ifdef __clang__
#pragma clang attribute pop
#endif

namespace json {
namespace {

// Every parse failure shares this one error, so callers cannot tell which rule was broken.
px::Unexpected<px::Error> invalid() {
    return px::fail(px::ErrorKind::InvalidData, "invalid JSON");
}

// Growing the string to its full capacity first makes the wipe reach bytes past size() that longer
// earlier contents left behind. This covers the inline buffer as well when no heap block is in
// use.
void wipe_string(String& s) noexcept {
    // Covers the short-string buffer inside the object as well as any heap block.
    s.resize(s.capacity());
    px::wipe(s.data(), s.size());
    s.clear();
}

// RapidJSON allocator for the reader's and writer's scratch stacks: wipes blocks before release.
// RapidJSON's Free has no size, so each block keeps its size in a header.
class WipingStackAllocator {
public:
    // Declares, as RapidJSON allocators do, that blocks must be given back through Free, so
    // scratch memory always takes the wiping path.
    [[maybe_unused]] static const bool kNeedFree = true;
    void* Malloc(std::size_t size) {
        // A zero-size request yields null, and Free returns at once on null, so the two stay
        // consistent.
        if (size == 0) return nullptr;
        // The header in front of each block records the requested size for Free. kHeader equals
        // the largest fundamental alignment, so the pointer handed out stays aligned. For example,
        // with a 16-byte header, Malloc(40) takes 56 bytes and returns block + 16.
        auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
        if (!block) throw std::bad_alloc();
        std::memcpy(block, &size, sizeof size);
        return block + kHeader;
    }
    // Never grows in place: it allocates a fresh block, copies the smaller of the two sizes, and
    // wipes and frees the old block, so regrowth leaves no stale copy behind.
    void* Realloc(void* original, std::size_t original_size, std::size_t new_size) {
        if (new_size == 0) {
            Free(original);
            return nullptr;
        }
        void* grown = Malloc(new_size);
        if (original) {
            std::memcpy(grown, original, std::min(original_size, new_size));
            Free(original);
        }
        return grown;
    }
    static void Free(void* ptr) {
        if (!ptr) return;
        auto* block = static_cast<unsigned char*>(ptr) - kHeader;
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        // Wipes header and payload together, using the size recorded by Malloc.
        px::wipe(block, size + kHeader);
        std::free(block);
    }

private:
    static constexpr std::size_t kHeader = alignof(std::max_align_t);
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, WipingStackAllocator>;

// Read-only stream over a span; Peek answers '\0' at the end, which the reader takes as the end.
class SpanStream {
public:
    using Ch = char;
    // dst_ starts at the text as well; PutBegin moves it to the read position before each in-situ
    // string is written.
    explicit SpanStream(std::span<char> text)
        : begin_(text.data()), src_(text.data()), dst_(text.data()),
          end_(text.data() + text.size()) {}
    // Answering '\0' at the end lets the reader stop without a terminator in the buffer. Embedded
    // NUL bytes are refused beforehand, so '\0' can only mean the end.
    Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
    Ch Take() { return src_ == end_ ? '\0' : *src_++; }
    std::size_t Tell() const { return static_cast<std::size_t>(src_ - begin_); }
    // In-situ decoding writes behind the read position. Past the end (a string cut off there,
    // which fails anyway) Take stops advancing but Put would not, so it stops too.
    Ch* PutBegin() { return dst_ = src_; }
    void Put(Ch c) {
        if (dst_ != end_) *dst_++ = c;
    }
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }
    void Flush() {}

private:
    Ch* begin_;
    Ch* src_;
    Ch* dst_;
    Ch* end_;
};

// Small objects use a pairwise scan, at most 28 comparisons for 8 members. Larger objects sort
// views of their keys and look for equal neighbours, which costs O(n log n). Keys compare byte by
// byte, and the views point into the members, which outlive the call.
bool repeated_keys(const Value::Object& members) {
    if (members.size() < 2) return false;
    if (members.size() <= 8) {
        for (std::size_t i = 0; i < members.size(); ++i)
            for (std::size_t j = i + 1; j < members.size(); ++j)
                if (members[i].key == members[j].key) return true;
        return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& m : members)
        keys.emplace_back(m.key.data(), m.key.size());
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

} // namespace

// SAX handler building the DOM. A container under construction waits on the stack with the
// key it will be stored under.
class Builder {
public:
    bool Null() { return put(Value{}); }
    bool Bool(bool b) { return put(Value::boolean(b)); }
    bool Int(int i) { return put(Value::integer(i)); }
    bool Uint(unsigned u) { return put(Value::integer(u)); }
    bool Int64(std::int64_t i) { return put(Value::integer(i)); }
    bool Uint64(std::uint64_t u) { return put(Value::integer(u)); }
    // A number too large for a double comes out as infinity, which no JSON text can carry back.
    bool Double(double d) { return std::isfinite(d) && put(Value::floating(d)); }
    // Raw number tokens are refused; returning false makes the reader stop with an error.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    // The reader lets an escaped lone low surrogate through as invalid UTF-8; refuse it here.
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return text::valid_utf8({s, n}) && put(Value::string({s, n}));
    }
    // The key waits in pending_key_ until the next value or container arrives, and put or open
    // consumes it.
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (!text::valid_utf8({s, n})) return false;
        pending_key_.assign(s, n);
        return true;
    }
    bool StartObject() { return open(Value::object()); }
    bool StartArray() { return open(Value::array()); }
    // The duplicate-key check runs as each object completes, so it covers objects at every depth.
    bool EndObject(rapidjson::SizeType) {
        if (repeated_keys(*stack_.back().value.object_)) return false;
        return close();
    }
    bool EndArray(rapidjson::SizeType) { return close(); }

    // Wipes a key that is still pending, for instance when a parse failed between a key and its
    // value.
    ~Builder() { wipe_string(pending_key_); }
    // Moves the finished root out; parse_span calls this only after the reader reports success.
    Value take() { return std::move(root_); }

private:
    // The cap counts open containers: with kMaxDepth at 128, a 129th nested opening is refused.
    // The container takes the pending key with it (empty inside an array or at the root) so that
    // close can restore it.
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back(Member{std::move(pending_key_), std::move(container)});
        pending_key_.clear();
        return true;
    }
    // Putting the container's key back into pending_key_ lets put attach the finished container to
    // its parent object under that key, just as it would a scalar.
    bool close() {
        Member done = std::move(stack_.back());
        stack_.pop_back();
        pending_key_ = std::move(done.key);
        return put(std::move(done.value));
    }
    // An empty stack means this value is the whole document. Otherwise it goes into the innermost
    // open container, consuming the pending key when that container is an object.
    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back().value;
        if (top.kind_ == Kind::Array) {
            top.array_->push_back(std::move(v));
        } else {
            top.object_->emplace_back(std::move(pending_key_), std::move(v));
            pending_key_.clear();
        }
        return true;
    }

    // Open containers wait here; the wiping allocator clears each old block when the vector
    // regrows.
    std::vector<Member, WipingAllocator<Member>> stack_;
    json::String pending_key_;
    Value root_;
};

namespace {

// Cheap rejections come first: the size cap, then a leading UTF-8 byte-order mark, then empty
// input or any NUL byte. Iterative parsing keeps deep nesting off the call stack, and the encoding
// flag rejects malformed UTF-8.
px::Result<Value> parse_span(std::span<char> text, std::size_t max_bytes, bool in_situ) {
    if (text.size() > max_bytes) return px::fail(px::ErrorKind::InvalidData, "JSON text too large");
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    if (text.size() >= 3 && std::memcmp(text.data(), kBom, 3) == 0) return invalid();
    // The reader stops at a NUL byte; no valid text holds one, so refuse it outright.
    if (text.empty() || std::memchr(text.data(), 0, text.size())) return invalid();

    Builder builder;
    Reader reader;
    SpanStream stream(text);
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    const auto outcome = in_situ
                             ? reader.Parse<kFlags | rapidjson::kParseInsituFlag>(stream, builder)
                             : reader.Parse<kFlags>(stream, builder);
    // Every reader error, including a handler returning false, collapses into the same
    // invalid-JSON error.
    if (outcome.IsError()) return invalid();
    return builder.take();
}

} // namespace

px::Result<Value> parse(std::string_view text, std::size_t max_bytes) {
    // The reader only reads when not in situ; the span is const in all but type.
    return parse_span({const_cast<char*>(text.data()), text.size()}, max_bytes, false);
}

px::Result<Value> parse_in_situ(std::span<char> buffer, std::size_t max_bytes) {
    return parse_span(buffer, max_bytes, true);
}

// ---- Value ----

Value::Value(const Value& o)
    : kind_(o.kind_), bool_(o.bool_), negative_(o.negative_), magnitude_(o.magnitude_),
      float_(o.float_) {
    // Copies deeply: each owned string, array or object is duplicated, and its elements are copied
    // through their own constructors.
    if (o.string_) string_ = std::make_unique<String>(*o.string_);
    if (o.array_) array_ = std::make_unique<Array>(*o.array_);
    if (o.object_) object_ = std::make_unique<Object>(*o.object_);
}

Value::Value(Value&& o) noexcept
    : kind_(o.kind_), bool_(o.bool_), negative_(o.negative_), magnitude_(o.magnitude_),
      float_(o.float_), string_(std::move(o.string_)), array_(std::move(o.array_)),
      object_(std::move(o.object_)) {
    // Resets the source to null and wipes its numeric fields, so the moved-from value keeps no
    // leftover payload.
    o.clear();
}

Value& Value::operator=(const Value& o) {
    // The copy is built before anything is assigned, so if copying throws, *this stays unchanged.
    if (this != &o) *this = Value(o);
    return *this;
}

Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        // Wipes and releases the current contents before taking over the source's fields.
        clear();
        kind_ = o.kind_;
        bool_ = o.bool_;
        negative_ = o.negative_;
        magnitude_ = o.magnitude_;
        float_ = o.float_;
        string_ = std::move(o.string_);
        array_ = std::move(o.array_);
        object_ = std::move(o.object_);
        o.clear();
    }
    return *this;
}

Value::~Value() {
    clear();
}

Member::~Member() {
    wipe_string(key);
}

// Wipes the string's bytes before freeing it, zeroes the numeric fields and returns the value to
// Null. Calling it again on a cleared value finds nothing left to wipe.
void Value::clear() noexcept {
    if (string_) wipe_string(*string_);
    string_.reset();
    array_.reset(); // elements wipe themselves, the block is wiped by its allocator
    object_.reset();
    px::wipe(&magnitude_, sizeof magnitude_);
    px::wipe(&float_, sizeof float_);
    bool_ = negative_ = false;
    kind_ = Kind::Null;
}

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::string(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::make_unique<String>(s.data(), s.size());
    return v;
}

Value Value::array() {
    Value v;
    v.kind_ = Kind::Array;
    v.array_ = std::make_unique<Array>();
    return v;
}

Value Value::object() {
    Value v;
    v.kind_ = Kind::Object;
    v.object_ = std::make_unique<Object>();
    return v;
}

// Folds negative zero into zero, so -0 and 0 compare equal and the unsigned views answer for both.
// For example, integer(-5) arrives here as (true, 5), and INT64_MIN arrives with magnitude 2^63.
Value Value::from_integer(bool negative, std::uint64_t magnitude) {
    Value v;
    v.kind_ = Kind::Integer;
    v.negative_ = negative && magnitude != 0;
    v.magnitude_ = magnitude;
    return v;
}

Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.float_ = d;
    return v;
}

std::optional<bool> Value::boolean() const noexcept {
    if (kind_ != Kind::Bool) return std::nullopt;
    return bool_;
}

std::optional<std::string_view> Value::string() const noexcept {
    if (kind_ != Kind::String) return std::nullopt;
    // string_ is set whenever kind_ is String, because only the string factory and copies of it
    // produce that kind.
    return std::string_view(string_->data(), string_->size());
}

std::optional<double> Value::floating() const noexcept {
    if (kind_ != Kind::Float) return std::nullopt;
    return float_;
}

std::span<const Value> Value::items() const noexcept {
    if (kind_ != Kind::Array) return {};
    return {array_->data(), array_->size()};
}

std::span<const Member> Value::members() const noexcept {
    if (kind_ != Kind::Object) return {};
    return {object_->data(), object_->size()};
}

// Scans members in order and returns the first match. For a non-object, members() is empty, so the
// answer is null.
const Value* Value::find(std::string_view key) const noexcept {
    for (const auto& m : members())
        if (std::string_view(m.key.data(), m.key.size()) == key) return &m.value;
    return nullptr;
}

// Does not check for repeated keys; a duplicate added here would be written out as it stands.
Value& Value::add(std::string_view key, Value v) {
    if (kind_ != Kind::Object) throw std::logic_error("json: add on a non-object");
    object_->emplace_back(String(key.data(), key.size()), std::move(v));
    return *this;
}

Value& Value::push(Value v) {
    if (kind_ != Kind::Array) throw std::logic_error("json: push on a non-array");
    array_->push_back(std::move(v));
    return *this;
}

void Value::reserve(std::size_t n) {
    if (kind_ == Kind::Array) array_->reserve(n);
    if (kind_ == Kind::Object) object_->reserve(n);
}

// Numbers compare by kind first, so integer 1 and float 1.0 differ. Floats use double ==, so a NaN
// never equals itself. Objects compare member by member in order, so the same members in a
// different order are unequal.
bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return bool_ == o.bool_;
    case Kind::Integer:
        return negative_ == o.negative_ && magnitude_ == o.magnitude_;
    case Kind::Float:
        return float_ == o.float_;
    case Kind::String:
        return *string_ == *o.string_;
    case Kind::Array:
        return *array_ == *o.array_;
    case Kind::Object:
        return *object_ == *o.object_;
    }
    return false;
}

// ---- writing ----

namespace {

// Output stream for RapidJSON's writers: a wiping buffer, so regrowth leaves no stray copies.
class WipingOut {
public:
    using Ch = char;
    void Put(char c) { text.push_back(c); }
    void Flush() {}
    std::vector<char, WipingAllocator<char>> text;
};

template <class W> void emit(W& w, const Value& v, KeyOrder order) {
    switch (v.kind()) {
    case Kind::Null:
        w.Null();
        return;
    case Kind::Bool:
        w.Bool(*v.boolean());
        return;
    case Kind::Integer:
        // Non-negative integers always fit uint64 and go out through Uint64. Only negative ones
        // fall through to Int64, e.g. -3, stored as magnitude 3 with negative_ set.
        if (auto u = v.integer<std::uint64_t>())
            w.Uint64(*u);
        else
            w.Int64(*v.integer<std::int64_t>());
        return;
    case Kind::Float:
        w.Double(*v.floating());
        return;
    case Kind::String: {
        auto s = *v.string();
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        return;
    }
    case Kind::Array:
        w.StartArray();
        for (const auto& item : v.items())
            emit(w, item, order);
        w.EndArray();
        return;
    case Kind::Object: {
        w.StartObject();
        auto members = v.members();
        std::vector<const Member*> ordered;
        ordered.reserve(members.size());
        for (const auto& m : members)
            ordered.push_back(&m);
        // Sorts keys by byte order. stable_sort keeps any keys added twice in the order they were
        // inserted.
        if (order == KeyOrder::Ascending)
            std::stable_sort(ordered.begin(), ordered.end(), [](const Member* a, const Member* b) {
                return std::string_view(a->key.data(), a->key.size()) <
                       std::string_view(b->key.data(), b->key.size());
            });
        for (const Member* m : ordered) {
            w.Key(m->key.data(), static_cast<rapidjson::SizeType>(m->key.size()));
            emit(w, m->value, order);
        }
        w.EndObject();
        return;
    }
    }
}

// Both writers use the wiping allocator for their scratch stacks; the pretty form indents by two
// spaces per level.
void write_into(WipingOut& out, const Value& v, Form form, KeyOrder order) {
    using Enc = rapidjson::UTF8<>;
    if (form == Form::Compact) {
        rapidjson::Writer<WipingOut, Enc, Enc, WipingStackAllocator> w(out);
        emit(w, v, order);
    } else {
        rapidjson::PrettyWriter<WipingOut, Enc, Enc, WipingStackAllocator> w(out);
        w.SetIndent(' ', 2);
        emit(w, v, order);
    }
}

} // namespace

std::string write(const Value& v, Form form, KeyOrder order) {
    WipingOut out;
    write_into(out, v, form, order);
    // The text is copied into an ordinary std::string, and the wiping buffer is cleared when out
    // goes out of scope.
    return std::string(out.text.data(), out.text.size());
}

px::SecretBytes write_secret(const Value& v, Form form, KeyOrder order) {
    WipingOut out;
    write_into(out, v, form, order);
    // Copies the text straight from the wiping buffer into SecretBytes, so no ordinary string ever
    // holds it.
    return px::SecretBytes(std::string_view(out.text.data(), out.text.size()));
}

} // namespace json
