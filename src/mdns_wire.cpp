/*
 * Turns mDNS packets into Message values and builds outgoing packets, and supplies the name and
 * record comparisons the responder relies on. parse checks the header counts against the packet
 * size, then reads the questions and the three record sections through Reader, which bounds-checks
 * every read and follows only backward compression pointers. MessageWriter grows a packet one
 * question or record at a time; a call that crosses the size limit rolls back both the bytes and
 * its compression table, and finish writes the four section counts into the header. Names compare
 * ignoring ASCII case; rdata compares byte for byte in a canonical form with names lower-cased.
 */
#include "mdns_wire.hpp"

#include <algorithm>

namespace mdns {

namespace {

// A length byte with both top bits set starts a compression pointer; the other nonzero top-bit
// patterns are refused as unknown label types.
constexpr std::uint8_t kPointerMask = 0xC0;

px::Unexpected<px::Error> bad(const char* what) {
    return px::fail(px::ErrorKind::InvalidData, what);
}

// ASCII only: bytes outside A to Z, including UTF-8, are compared and keyed exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Escapes '.' and '\' so the text reads back through from_text; the label "a.b" becomes "a\.b".
std::string label_text(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

    bool u16(std::size_t& pos, std::uint16_t& v) const {
        // The size test comes first so that size - 2 cannot wrap for packets shorter than two
        // bytes; on failure pos is left unchanged.
        if (b_.size() < 2 || pos > b_.size() - 2) return false;
        v = static_cast<std::uint16_t>((b_[pos] << 8) | b_[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(std::size_t& pos, std::uint32_t& v) const {
        std::uint16_t hi, lo;
        // A failure after the first half leaves pos moved by 2; callers treat any failure as
        // fatal.
        if (!u16(pos, hi) || !u16(pos, lo)) return false;
        v = (std::uint32_t{hi} << 16) | lo;
        return true;
    }

    // Reads a possibly compressed name at pos and moves pos past its in-place part. Every pointer
    // must lead strictly before the start of the label run that holds it, so the walk ends.
    px::Result<Name> name(std::size_t& pos) const {
        Name out;
        std::size_t p = pos;
        std::size_t run_start = p;
        bool jumped = false;
        // Starts at 1 for the closing zero byte and grows by each label's length byte and text,
        // pointers excluded.
        std::size_t wire = 1;
        for (;;) {
            if (p >= b_.size()) return bad("name runs past the packet");
            const std::uint8_t len = b_[p];
            if ((len & kPointerMask) == kPointerMask) {
                if (p + 1 >= b_.size()) return bad("name pointer cut short");
                const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[p + 1];
                // Each jump sets run_start to a strictly smaller offset, so the walk ends.
                // Example: a pointer at 40 to 12 is allowed, and any pointer reached from 12 must
                // then lead below 12.
                if (target >= run_start) return bad("name pointer does not lead backwards");
                // After the first pointer the rest of the name lies elsewhere, so the caller
                // continues two bytes after that pointer.
                if (!jumped) pos = p + 2;
                jumped = true;
                p = run_start = target;
                continue;
            }
            if (len & kPointerMask) return bad("unknown label type");
            if (len == 0) {
                if (!jumped) pos = p + 1;
                return out;
            }
            wire += 1 + len;
            if (wire > kMaxNameWire) return bad("name longer than 255 bytes");
            // Written as a subtraction so that nothing can overflow; p < size is known from the
            // check above.
            if (len > b_.size() - p - 1) return bad("label runs past the packet");
            out.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
            p += 1 + len;
        }
    }

    px::Result<Record> record(std::size_t& pos) const {
        Record r;
        auto n = name(pos);
        if (!n) return px::unexpected(n.error());
        r.name = std::move(*n);
        std::uint16_t klass, rdlength;
        if (!u16(pos, r.type) || !u16(pos, klass) || !u32(pos, r.ttl) || !u16(pos, rdlength))
            return bad("record header cut short");
        // The top class bit is the cache-flush flag, kept apart from the class value.
        r.cache_flush = (klass & 0x8000) != 0;
        r.klass = klass & 0x7FFF;
        if (rdlength > b_.size() - pos) return bad("record data runs past the packet");
        const std::size_t start = pos;
        const std::size_t end = pos + rdlength;
        pos = end;
        // Typed data is read from a view that ends with the record, so nothing spills over.
        const Reader data(b_.first(end));
        std::size_t p = start;
        switch (r.type) {
        case rr::A:
            if (rdlength != 4) return bad("A record is not 4 bytes");
            std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(start), 4, r.address.begin());
            return r;
        case rr::AAAA:
            if (rdlength != 16) return bad("AAAA record is not 16 bytes");
            std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(start), 16, r.address.begin());
            return r;
        case rr::PTR: {
            auto t = data.name(p);
            if (!t) return px::unexpected(t.error());
            if (p != end) return bad("PTR record has trailing bytes");
            r.target = std::move(*t);
            return r;
        }
        case rr::SRV: {
            if (!data.u16(p, r.priority) || !data.u16(p, r.weight) || !data.u16(p, r.port))
                return bad("SRV record cut short");
            auto t = data.name(p);
            if (!t) return px::unexpected(t.error());
            if (p != end) return bad("SRV record has trailing bytes");
            r.target = std::move(*t);
            return r;
        }
        case rr::TXT:
            // Length-prefixed strings; zero-length strings are kept as empty strings, and rdlength
            // 0 gives no strings at all.
            while (p < end) {
                const std::size_t len = b_[p];
                if (len > end - p - 1) return bad("TXT string runs past the record");
                r.txt.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
                p += 1 + len;
            }
            return r;
        default:
            // Other types keep their bytes as sent; any names inside are not decompressed.
            r.raw.assign(b_.begin() + static_cast<std::ptrdiff_t>(start),
                         b_.begin() + static_cast<std::ptrdiff_t>(end));
            return r;
        }
    }

private:
    std::span<const std::uint8_t> b_;
};

// Uncompressed, optionally lower-cased: the canonical form used by comparisons and NSEC.
void put_name_plain(std::vector<std::uint8_t>& out, const Name& name, bool lowered) {
    for (const auto& label : name.labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        for (char c : label)
            out.push_back(static_cast<std::uint8_t>(lowered ? lower(c) : c));
    }
    out.push_back(0);
}

void put16_to(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

} // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool same_name(const Name& a, const Name& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (std::size_t i = 0; i < a.labels.size(); ++i)
        if (!iequals(a.labels[i], b.labels[i])) return false;
    return true;
}

// Always ends with a dot; the labels "_http", "_tcp", "local" give "_http._tcp.local.", and no
// labels give ".".
std::string Name::text() const {
    if (labels.empty()) return ".";
    std::string out;
    for (const auto& l : labels) {
        out += label_text(l);
        out.push_back('.');
    }
    return out;
}

// Escapes survive lower-casing, so different labels give different keys.
std::string Name::key() const {
    return lower_ascii(text());
}

// Example: "_http._tcp.local" is 6 + 5 + 6 + 1 for the root = 18 bytes.
std::size_t Name::wire_size() const {
    std::size_t n = 1;
    for (const auto& l : labels)
        n += 1 + l.size();
    return n;
}

Name Name::prefixed(std::string label) const {
    Name out;
    out.labels.reserve(labels.size() + 1);
    out.labels.push_back(std::move(label));
    out.labels.insert(out.labels.end(), labels.begin(), labels.end());
    return out;
}

// A backslash takes the next character literally, a trailing dot is optional, and an empty or
// leading-dot name or ".." fails.
px::Result<Name> Name::from_text(std::string_view text) {
    Name out;
    std::string label;
    bool pending = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) return px::fail(px::ErrorKind::InvalidInput, "bad escape");
            label.push_back(text[++i]);
            pending = true;
        } else if (c == '.') {
            if (label.empty()) return px::fail(px::ErrorKind::InvalidInput, "empty label");
            out.labels.push_back(std::move(label));
            label.clear();
            pending = false;
        } else {
            label.push_back(c);
            pending = true;
        }
    }
    // The last label, when the text does not end in a dot.
    if (pending) out.labels.push_back(std::move(label));
    for (const auto& l : out.labels)
        if (l.size() > kMaxLabel)
            return px::fail(px::ErrorKind::InvalidInput, "label longer than 63 bytes");
    if (out.labels.empty() || out.wire_size() > kMaxNameWire)
        return px::fail(px::ErrorKind::InvalidInput, "name empty or longer than 255 bytes");
    return out;
}

std::vector<std::uint8_t> Record::canonical_rdata() const {
    std::vector<std::uint8_t> out;
    switch (type) {
    case rr::A:
        out.assign(address.begin(), address.begin() + 4);
        break;
    case rr::AAAA:
        out.assign(address.begin(), address.end());
        break;
    case rr::PTR:
        put_name_plain(out, target, true);
        break;
    case rr::SRV:
        put16_to(out, priority);
        put16_to(out, weight);
        put16_to(out, port);
        put_name_plain(out, target, true);
        break;
    case rr::TXT:
        for (const auto& s : txt) {
            // Each string is cut to kMaxTxtString bytes, the same way on both sides of a
            // comparison.
            out.push_back(static_cast<std::uint8_t>(std::min(s.size(), kMaxTxtString)));
            out.insert(out.end(), s.begin(),
                       s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kMaxTxtString)));
        }
        // Keeps a record with no strings byte-identical to one holding a single empty string.
        if (txt.empty()) out.push_back(0); // an empty TXT record holds one empty string
        break;
    default:
        out = raw;
    }
    return out;
}

bool same_rdata(const Record& a, const Record& b) {
    return a.type == b.type && a.canonical_rdata() == b.canonical_rdata();
}

// TTL and cache-flush are ignored, so a goodbye matches the record it withdraws.
bool same_record(const Record& a, const Record& b) {
    return a.type == b.type && a.klass == b.klass && same_name(a.name, b.name) && same_rdata(a, b);
}

px::Result<Message> parse(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize) return bad("packet shorter than a header");
    if (packet.size() > kMaxPacket) return bad("packet larger than 9000 bytes");
    const Reader in(packet);
    Message m;
    std::size_t pos = 0;
    // The results are ignored; this relies on the header-size check above covering the six 16-bit
    // fields.
    std::uint16_t counts[4];
    (void)in.u16(pos, m.id);
    (void)in.u16(pos, m.flags);
    for (auto& c : counts)
        (void)in.u16(pos, c);
    // Each question needs at least 5 bytes and each record 11, so counts beyond what the packet
    // can hold are refused before anything is reserved.
    const std::size_t room = packet.size() - kHeaderSize;
    // A question needs at least a root name, type and class (1 + 2 + 2), and a record at least a
    // root name plus ten fixed bytes. Example: with 60 bytes of room, 2 questions and 5 answers
    // need 10 + 55 = 65 and are refused before any reserve.
    if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > room)
        return bad("section counts exceed the packet");
    m.questions.reserve(counts[0]);
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        auto n = in.name(pos);
        if (!n) return px::unexpected(n.error());
        q.name = std::move(*n);
        std::uint16_t klass;
        if (!in.u16(pos, q.type) || !in.u16(pos, klass)) return bad("question cut short");
        // The top bit of a question's class asks for a unicast response.
        q.unicast_response = (klass & 0x8000) != 0;
        q.klass = klass & 0x7FFF;
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        sections[s]->reserve(counts[s + 1]);
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto r = in.record(pos);
            if (!r) return px::unexpected(r.error());
            sections[s]->push_back(std::move(*r));
        }
    }
    return m;
}

MessageWriter::MessageWriter(std::uint16_t id, std::uint16_t flags, std::size_t limit)
    : limit_(std::min(limit, kMaxPacket)) {
    out_.reserve(512);
    put16(id);
    put16(flags);
    for (int i = 0; i < 4; ++i)
        put16(0);
}

void MessageWriter::put16(std::uint16_t v) {
    put16_to(out_, v);
}

void MessageWriter::put32(std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v >> 16));
    put16(static_cast<std::uint16_t>(v));
}

// For each suffix of the name, a suffix written earlier (matched by lower-cased key) is replaced
// by a pointer and the name ends there. Example: after "_http._tcp.local" at offset 12, writing
// "a._http._tcp.local" emits label "a" and then pointer 0xC00C. Matching ignores case, so a later
// name carries the earlier spelling.
void MessageWriter::put_name(const Name& name) {
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
        Name suffix;
        suffix.labels.assign(name.labels.begin() + static_cast<std::ptrdiff_t>(i),
                             name.labels.end());
        const std::string key = suffix.key();
        for (const auto& [k, off] : suffixes_) {
            if (k == key) {
                put16(static_cast<std::uint16_t>(0xC000 | off));
                return;
            }
        }
        // Offsets are recorded only while they fit the 14-bit pointer field.
        if (out_.size() < 0x3FFF)
            suffixes_.emplace_back(key, static_cast<std::uint16_t>(out_.size()));
        out_.push_back(static_cast<std::uint8_t>(name.labels[i].size()));
        out_.insert(out_.end(), name.labels[i].begin(), name.labels[i].end());
    }
    out_.push_back(0);
}

// Cutting suffixes_ back too removes compression targets that pointed into the discarded bytes.
void MessageWriter::rollback(std::size_t size, std::size_t suffixes) {
    out_.resize(size);
    suffixes_.resize(suffixes);
}

bool MessageWriter::add_question(const Question& q) {
    const std::size_t size = out_.size(), suffixes = suffixes_.size();
    put_name(q.name);
    put16(q.type);
    put16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
    if (out_.size() > limit_) {
        rollback(size, suffixes);
        return false;
    }
    ++counts_[0];
    return true;
}

bool MessageWriter::add_record(Section section, const Record& r) {
    const std::size_t size = out_.size(), suffixes = suffixes_.size();
    put_name(r.name);
    put16(r.type);
    put16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
    put32(r.ttl);
    const std::size_t length_at = out_.size();
    // Placeholder for rdlength, patched once the data is written and its length is known.
    put16(0);
    switch (r.type) {
    case rr::PTR:
        put_name(r.target);
        break;
    case rr::SRV:
        put16(r.priority);
        put16(r.weight);
        put16(r.port);
        put_name(r.target); // compressed, as RFC 6762 section 18.14 allows
        break;
    // Other types go through canonical_rdata: A as 4 bytes, TXT with cut strings, unknown types as
    // raw bytes.
    default: {
        const auto data = r.canonical_rdata();
        out_.insert(out_.end(), data.begin(), data.end());
    }
    }
    const std::size_t rdlength = out_.size() - length_at - 2;
    // On either failure the packet is left as before the call; response_packets reads false as
    // "does not fit".
    if (out_.size() > limit_ || rdlength > 0xFFFF) {
        rollback(size, suffixes);
        return false;
    }
    out_[length_at] = static_cast<std::uint8_t>(rdlength >> 8);
    out_[length_at + 1] = static_cast<std::uint8_t>(rdlength);
    // The Section value counts past the question slot at index 0.
    ++counts_[1 + static_cast<int>(section)];
    return true;
}

// The buffer is moved out, so the writer is spent after this.
std::vector<std::uint8_t> MessageWriter::finish() {
    for (int i = 0; i < 4; ++i) {
        out_[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
        out_[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
    }
    return std::move(out_);
}

} // namespace mdns
