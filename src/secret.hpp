// Secret bytes: a buffer that is overwritten with zeros before its memory is released.
// Private keys, vault document copies, pairing codes and derived keys live only in these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace px {

// Overwrites memory in a way the optimiser may not drop.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::string& s) noexcept { wipe(s.data(), s.size()); }
template <class T>
void wipe(std::vector<T>& v) noexcept {
    wipe(v.data(), v.size() * sizeof(T));
}

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
    explicit SecretBytes(std::string_view from) : bytes_(from.begin(), from.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { clear(); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Every growth moves the bytes into a new block and wipes the old one.
    void reserve(std::size_t n);
    void append(std::span<const std::uint8_t> more);
    void resize(std::size_t n);
    void clear() noexcept;

    bool operator==(const SecretBytes& other) const noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace px
