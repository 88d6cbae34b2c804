// DNS message codec for multicast DNS: names, questions and the record types DNS-SD uses.
// Every packet is outside input: the parser bounds every length, refuses compression-pointer loops
// and names longer than 255 bytes, and never reads past the packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace mdns {

inline constexpr std::size_t kMaxPacket = 9000; // largest mDNS message (RFC 6762 section 17)
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxTxtString = 255;

namespace rr {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
} // namespace rr

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels; labels are raw bytes and may hold dots.
struct Name {
    std::vector<std::string> labels;

    // Presentation text with a trailing dot; dots and backslashes inside labels are escaped.
    std::string text() const;
    // Lower-cased text, the key under which names are compared and stored.
    std::string key() const;
    // Parses presentation text (escapes "\." and "\\"); refuses empty labels and over-long names.
    static px::Result<Name> from_text(std::string_view text);
    // The name with one more label in front.
    Name prefixed(std::string label) const;
    std::size_t wire_size() const;
};

// ASCII letters compared without regard to case, as DNS compares names.
bool same_name(const Name& a, const Name& b);
bool iequals(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool unicast_response = false; // the QU bit
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    // Typed data: PTR and SRV use target; SRV priority, weight and port; TXT the strings;
    // A the first 4 address bytes, AAAA all 16; every other type keeps its raw bytes.
    Name target;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    std::array<std::uint8_t, 16> address{};
    std::vector<std::uint8_t> raw;

    // The record data in uncompressed wire form with names lower-cased: what identity and the
    // probe tie-break compare.
    std::vector<std::uint8_t> canonical_rdata() const;
};

bool same_rdata(const Record& a, const Record& b);
// Same name, type, class and data (TTL and cache-flush bit aside).
bool same_record(const Record& a, const Record& b);

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & kFlagResponse) != 0; }
};

px::Result<Message> parse(std::span<const std::uint8_t> packet);

// Builds one message within a size limit; an item that does not fit is refused whole and the
// message stays as it was.
class MessageWriter {
public:
    enum class Section { Answer, Authority, Additional };

    MessageWriter(std::uint16_t id, std::uint16_t flags, std::size_t limit = kMaxPacket);
    bool add_question(const Question& q);
    bool add_record(Section section, const Record& r);
    std::size_t record_count() const { return counts_[1] + counts_[2] + counts_[3]; }
    std::size_t question_count() const { return counts_[0]; }
    std::vector<std::uint8_t> finish();

private:
    void put_name(const Name& name);
    void put16(std::uint16_t v);
    void put32(std::uint32_t v);
    void rollback(std::size_t size, std::size_t suffixes);

    std::vector<std::uint8_t> out_;
    std::vector<std::pair<std::string, std::uint16_t>> suffixes_; // name key -> offset
    std::array<std::uint16_t, 4> counts_{};
    std::size_t limit_;
};

} // namespace mdns
