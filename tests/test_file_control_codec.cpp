/*
 * Checks the file-transfer control frames. An offer and a cancel are encoded to exact bytes and
 * decoded back, and both decode and validate_frame refuse a frame that breaks any rule. A table
 * then pins down which file names safe_name accepts. Traced from the offsets used, a frame is a
 * 34-byte header, with the type at byte 7 and the payload length at byte 33. The payload follows
 * at byte 34 and starts with a version byte and a kind byte.
 */
#include <gtest/gtest.h>

#include "file_transfer.hpp"
#include "frame_bytes.hpp"
#include "text.hpp"

namespace {

using namespace px_test;
using protocol::DecodeKind;

// Fills the id with bytes 0xA0 up to 0xBF, the same bytes as kId.
file_transfer::TransferId sample_id() {
    file_transfer::TransferId id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i + 0xA0);
    return id;
}

const Bytes kId = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");

// Offer payload: version 1, kind 1, the 32-byte id, a 2-byte big-endian port, an 8-byte big-endian
// size, then the name bytes with no terminator.
Bytes offer_payload(std::string_view name, std::uint64_t size = 2147483648ULL,
                    std::uint16_t port = 0x1F90) {
    Bytes b = hex("01 01");
    b.insert(b.end(), kId.begin(), kId.end());
    put_be(b, port, 2);
    put_be(b, size, 8);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// Cancel payload: version 1, kind 2 and the id, 34 bytes in all.
Bytes cancel_payload() {
    Bytes b = hex("01 02");
    b.insert(b.end(), kId.begin(), kId.end());
    return b;
}

TEST(FileControlCodec, GoldenFrames) {
    // Frame type 19, with stream id 6, sequence 7 and third word 0.
    const Bytes offer = frame(19, 6, 7, 0, offer_payload("a.txt"));
    file_transfer::Offer o{"a.txt", sample_id(), 2147483648ULL, 0x1F90};
    EXPECT_EQ(*file_transfer::encode(o, 6, 7), offer);
    auto back = file_transfer::decode(offer);
    ASSERT_TRUE(back);
    const auto& got = std::get<file_transfer::Offer>(*back);
    EXPECT_EQ(got.name, "a.txt");
    EXPECT_EQ(got.id, sample_id());
    EXPECT_EQ(got.size, 2147483648ULL) << "exactly 2 GiB is allowed";
    EXPECT_EQ(got.port, 0x1F90);

    const Bytes cancel = frame(19, 6, 7, 0, cancel_payload());
    // The 34 header bytes plus the 34-byte cancel payload.
    EXPECT_EQ(cancel.size(), 68u);
    EXPECT_EQ(*file_transfer::encode(file_transfer::Cancel{sample_id()}, 6, 7), cancel);
    EXPECT_TRUE(file_transfer::validate_frame(cancel));

    const Bytes longest = frame(19, 1, 1, 0, offer_payload(std::string(200, 'n')));
    // A 200-byte name gives 2 + 32 + 2 + 8 + 200 = 244 payload bytes, or 278 in all. This is the
    // longest frame accepted, and one more name byte is refused below.
    EXPECT_EQ(longest.size(), 278u);
    EXPECT_TRUE(file_transfer::validate_frame(longest));
    EXPECT_EQ(text::hex(kId, text::Case::Lower),
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
}

TEST(FileControlCodec, DecoderRefusesEveryBrokenRule) {
    const Bytes cancel = frame(19, 6, 7, 0, cancel_payload());
    Bytes long_cancel = cancel_payload();
    long_cancel.push_back(0);
    Bytes zero_id = hex("01 02");
    zero_id.resize(34, 0);
    struct Case {
        const char* why;
        Bytes frame;
    };
    // Each frame breaks exactly one rule. The rules cover the header fields, the payload version
    // and kind, the id, the exact cancel length, whether a name is present, the name's length and
    // safety, a size above 2^31, port 0, and a payload length byte that disagrees with the
    // payload.
    const Case cases[] = {
        {"header only", header(19, 1, 1, 0, 0)},
        {"magic", with_byte(cancel, 0, 'X')},
        {"type 14", with_byte(cancel, 7, 14)},
        {"stream id 0", frame(19, 0, 7, 0, cancel_payload())},
        {"sequence 0", frame(19, 6, 0, 0, cancel_payload())},
        {"third word not 0", frame(19, 6, 7, 1, cancel_payload())},
        {"payload version 2", with_byte(cancel, 34, 2)},
        {"kind 3", with_byte(cancel, 35, 3)},
        {"all-zero id", frame(19, 6, 7, 0, zero_id)},
        {"cancel of 69 bytes", frame(19, 6, 7, 0, long_cancel)},
        {"offer without a name", frame(19, 6, 7, 0, offer_payload(""))},
        {"offer of 279 bytes", frame(19, 6, 7, 0, offer_payload(std::string(201, 'n')))},
        {"size 2^31 + 1", frame(19, 6, 7, 0, offer_payload("a", 2147483649ULL))},
        {"port 0", frame(19, 6, 7, 0, offer_payload("a", 1, 0))},
        {"unsafe name", frame(19, 6, 7, 0, offer_payload("../x"))},
        {"payload length off", with_byte(cancel, 33, 35)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(file_transfer::decode(c.frame));
        EXPECT_FALSE(file_transfer::validate_frame(c.frame));
    }
    // Encode refuses a default-constructed Cancel, a stream id of 0 and a reserved device name.
    EXPECT_FALSE(file_transfer::encode(file_transfer::Cancel{}, 1, 1));
    EXPECT_FALSE(file_transfer::encode(file_transfer::Cancel{sample_id()}, 0, 1));
    EXPECT_FALSE(file_transfer::encode(file_transfer::Offer{"CON.txt", sample_id(), 1, 1}, 1, 1));
}

// A name must be 1 to 200 bytes of valid UTF-8. It may not start with a space or dot or end with a
// dot or any Unicode space. It may not contain control, bidirectional or path and reserved
// punctuation characters. Its stem may not be a reserved device name in any case, even with an
// extension, a trailing space or a superscript digit, while COM10 and CONSOLE are allowed.
TEST(FileControlCodec, NameRule) {
    struct Case {
        const char* why;
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"plain", "report.pdf", true},
        {"inner space and unicode", "zdjęcie z wakacji.jpg", true},
        {"200 bytes", std::string(200, 'a'), true},
        {"201 bytes", std::string(201, 'a'), false},
        {"empty", "", false},
        {"leading space", " a", false},
        {"trailing no-break space", "a\xc2\xa0", false},
        {"trailing ideographic space", "a\xe3\x80\x80", false},
        {"leading dot", ".hidden", false},
        {"trailing dot", "name.", false},
        {"tab inside", "a\tb", false},
        {"DEL", "a\x7f", false},
        {"C1 control U+0085",
         "a\xc2\x85"
         "b",
         false},
        {"right-to-left override",
         "a\xe2\x80\xae"
         "txt",
         false},
        {"isolate U+2066",
         "a\xe2\x81\xa6"
         "b",
         false},
        {"slash", "a/b", false},
        {"backslash", "a\\b", false},
        {"colon", "c:x", false},
        {"question mark", "a?", false},
        {"quotation mark", "a\"b", false},
        {"not UTF-8", "a\xff", false},
        {"reserved CON", "con", false},
        {"reserved with extension", "Nul.tar.gz", false},
        {"reserved stem with trailing space", "aux .txt", false},
        {"reserved superscript", "COM\xc2\xb9.log", false},
        {"reserved CONOUT$", "conout$", false},
        {"not reserved COM10", "COM10", true},
        {"not reserved CONSOLE", "console.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(file_transfer::safe_name(c.name), c.safe);
    }
}

} // namespace
