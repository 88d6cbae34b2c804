// SPAKE2 over Ed25519: interoperability with the reference implementation both ways, and refusal
// of messages that would break the exchange.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "spake2.hpp"
#include "text.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hex, so that keys and messages can be compared as text with the lines the reference
// script prints.
std::string hex(std::span<const std::uint8_t> b) {
    return text::hex(b, text::Case::Lower);
}

// Reads two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoul throw.
Bytes unhex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The bytes of the string as they are, with no terminator. Codes and identities go into the
// exchange in this form.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Runs the reference side; every argument is hex, so nothing needs quoting.
std::vector<std::string> reference(char side, const Bytes& pw, const Bytes& id_a, const Bytes& id_b,
                                   const std::string& seed, const Bytes* peer = nullptr) {
    // The script path is single-quoted and built from the PX_SOURCE_DIR string literal at compile
    // time. Every other argument is hex or the seed, so none of them needs quoting.
    std::string cmd = "/usr/bin/python3 '" PX_SOURCE_DIR "/tests/spake2_peer.py' ";
    // Argument order: the side letter the script plays, then the password, both identities and the
    // seed. The peer's message is added only when it is given.
    cmd += std::string(1, side) + " " + hex(pw) + " " + hex(id_a) + " " + hex(id_b) + " " + seed;
    if (peer) cmd += " " + hex(*peer);
    // If popen fails, p is null, the loop is skipped and no lines come back; the callers' size
    // assertions then fail.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::string> lines;
    char buf[512];
    // Without a peer message the script prints one line, its own message. With one, it prints two
    // lines: the message again and the derived key.
    while (p && fgets(buf, sizeof buf, p.get())) {
        std::string line(buf);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The two identities differ only in their leading letter. Both sides must be given the same pair
// in the same order, or their keys differ.
const Bytes kIdA = text("A/Tandemdesk/PAIRING_V1/mac=11/windows=22/tls=33");
const Bytes kIdB = text("B/Tandemdesk/PAIRING_V1/mac=11/windows=22/tls=33");

// One interoperability case: which side we play, the code each party types, and whether the two
// keys should match.
struct Interop {
    const char* why;
    spake2::Side ours;
    const char* our_code;
    const char* their_code;
    bool same_key;
};

TEST(Spake2, AgreesWithTheReferenceImplementationOnBothSides) {
    const Interop cases[] = {
        {"we are A, same code", spake2::Side::A, "123456", "123456", true},
        {"we are B, same code", spake2::Side::B, "000042", "000042", true},
        {"we are A, wrong code", spake2::Side::A, "123456", "123457", false},
        {"we are B, wrong code", spake2::Side::B, "654321", "654320", false},
    };
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own seed ("5eed00", "5eed01", …). The reference is run twice per case
        // with that seed.
        const std::string s = "5eed0" + std::to_string(seed++);
        const char their_side = c.ours == spake2::Side::A ? 'B' : 'A';
        auto ex = spake2::Exchange::start(c.ours, text(c.our_code), kIdA, kIdB);
        ASSERT_TRUE(ex);
        auto first = reference(their_side, text(c.their_code), kIdA, kIdB, s);
        ASSERT_EQ(first.size(), 1u);
        const Bytes their_message = unhex(first[0]);
        ASSERT_EQ(their_message.size(), spake2::kMessageSize);
        // A message is the sender's side letter followed by the element, so its first byte must be
        // the reference's letter.
        EXPECT_EQ(their_message[0], static_cast<std::uint8_t>(their_side));

        const Bytes our_message(ex->message().begin(), ex->message().end());
        auto second = reference(their_side, text(c.their_code), kIdA, kIdB, s, &our_message);
        ASSERT_EQ(second.size(), 2u);
        // The second run must repeat the first message. Only then does the key it prints belong to
        // the message we finish with.
        EXPECT_EQ(second[0], first[0]) << "the seed must repeat the reference's message";

        auto key = ex->finish(their_message);
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), spake2::kKeySize);
        // With equal codes the hex of our key equals the reference's second line; with codes one
        // digit apart it must not.
        EXPECT_EQ(hex(key->span()) == second[1], c.same_key) << second[1];
    }
}

TEST(Spake2, TwoOwnSidesAgreeOnlyOnTheSameCodeAndIdentities) {
    auto run = [](const char* code_a, const char* code_b, const Bytes& id_b_seen_by_b) {
        auto a = spake2::Exchange::start(spake2::Side::A, text(code_a), kIdA, kIdB);
        auto b = spake2::Exchange::start(spake2::Side::B, text(code_b), kIdA, id_b_seen_by_b);
        EXPECT_TRUE(a && b);
        auto ka = a->finish(b->message());
        auto kb = b->finish(a->message());
        EXPECT_TRUE(ka && kb);
        return *ka == *kb;
    };
    EXPECT_TRUE(run("123456", "123456", kIdB));
    EXPECT_FALSE(run("123456", "123465", kIdB));
    // Same codes, but B was given a different identity for itself, so the transcripts differ and
    // so do the keys.
    EXPECT_FALSE(run("123456", "123456", text("B/other")));
}

TEST(Spake2, PasswordScalarMatchesTheReferenceMapping) {
    // Written down from the reference implementation's scalar for the password "123456".
    const std::string want = "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204";
    auto scalar = spake2::password_scalar(text("123456"));
    ASSERT_TRUE(scalar);
    // The scalar is compared as lowercase hex with the fixed value above.
    EXPECT_EQ(hex(*scalar), want);
}

TEST(Spake2, RefusesMessagesThatWouldBreakTheExchange) {
    auto a = spake2::Exchange::start(spake2::Side::A, text("123456"), kIdA, kIdB);
    auto b = spake2::Exchange::start(spake2::Side::B, text("123456"), kIdA, kIdB);
    ASSERT_TRUE(a && b);
    const Bytes good(b->message().begin(), b->message().end());

    // Builds a message from a side byte and a 32-byte element. This lets each bad element be sent
    // under the letter the peer should use.
    auto with_element = [](std::uint8_t side, Bytes element) {
        Bytes m{side};
        m.insert(m.end(), element.begin(), element.end());
        return m;
    };
    Bytes identity(32, 0);
    identity[0] = 1; // the neutral element (0, 1)
    Bytes order_two(32, 0);
    order_two[0] = 0xec; // y = -1: the point of order 2
    for (int i = 1; i < 31; ++i)
        order_two[i] = 0xff;
    order_two[31] = 0x7f;
    Bytes non_canonical(32, 0xff); // y >= p
    non_canonical[31] = 0x7f;
    Bytes off_subgroup(32);
    // The sum of a subgroup element and a point of order 2 lies outside the prime-order group.
    ASSERT_EQ(crypto_core_ed25519_add(off_subgroup.data(), good.data() + 1, order_two.data()), 0);
    // A good message is 33 bytes (1 side byte + 32 element bytes), so these give the 32- and
    // 34-byte cases.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);

    struct Case {
        const char* why;
        Bytes message;
    };
    const Case cases[] = {
        {"32 bytes", truncated},
        {"34 bytes", longer},
        {"own side letter", with_element('A', Bytes(good.begin() + 1, good.end()))},
        {"unknown side letter", with_element('S', Bytes(good.begin() + 1, good.end()))},
        {"the identity", with_element('B', identity)},
        {"a point of small order", with_element('B', order_two)},
        {"a non-canonical encoding", with_element('B', non_canonical)},
        {"a point outside the prime-order group", with_element('B', off_subgroup)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case uses a fresh exchange, because a finished exchange refuses any further message
        // whatever its content.
        auto ex = spake2::Exchange::start(spake2::Side::A, text("123456"), kIdA, kIdB);
        ASSERT_TRUE(ex);
        auto key = ex->finish(c.message);
        ASSERT_FALSE(key);
        // Every malformed message is refused with PermissionDenied, not with some other kind of
        // error.
        EXPECT_EQ(key.error().kind, px::ErrorKind::PermissionDenied);
    }

    // Our own element sent back under the peer's letter.
    Bytes reflected(a->message().begin(), a->message().end());
    reflected[0] = 'B';
    // a has not finished before this, so the refusal comes from the reflected element itself.
    EXPECT_FALSE(a->finish(reflected));

    // An exchange finishes once, so a second peer message cannot probe the same scalar.
    auto once = spake2::Exchange::start(spake2::Side::A, text("123456"), kIdA, kIdB);
    ASSERT_TRUE(once);
    EXPECT_TRUE(once->finish(good));
    EXPECT_FALSE(once->finish(good));
}

} // namespace
