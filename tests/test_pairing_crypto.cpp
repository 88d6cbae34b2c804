// Pairing derivations of both protocol versions, checked against vectors computed independently
// (Python hashlib/hmac with a hand-written HKDF) from the stated formulas.
#include <gtest/gtest.h>

#include <deque>

#include "pairing.hpp"
#include "pairing_sas.hpp"
#include "text.hpp"

namespace {

// Checks the pairing derivations against fixed expected vectors: the commitments, transcript,
// confirmation proof and six-digit code of numeric comparison, and the transcript, confirmation
// key and identity strings of code entry. The Vectors fixture fixes every input: both ids, a
// 16-byte operation id, a 32-byte exporter and the two nonces. Any change to a formula, label,
// field order or encoding therefore shows up as a mismatch. hex renders bytes in lower case to
// match the vectors, repeat builds the 64-character ids, and digest_of hashes a 32-bit number to
// pick transcripts that reach particular branches of the code derivation.
std::string hex(std::span<const std::uint8_t> b) {
    return text::hex(b, text::Case::Lower);
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

pairing::Digest digest_of(std::uint32_t i) {
    // Big-endian bytes of the number, so the transcripts are the hashes of the 32-bit numbers the
    // code test refers to; another byte order would give other transcripts.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(i >> 24),
                               static_cast<std::uint8_t>(i >> 16),
                               static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    return crypto::sha256({b});
}

struct Vectors : ::testing::Test {
    pairing_sas::Context ctx;
    pairing_sas::Value ni{}, nr{};
    void SetUp() override {
        // Ids of 64 upper-case hex characters; the identity strings embed them exactly as stored.
        ctx.initiator = repeat("AB", 32);
        ctx.responder = repeat("CD", 32);
        for (int i = 0; i < 16; ++i)
            ctx.operation[i] = static_cast<std::uint8_t>(i + 1);
        // Exporter bytes run from 32 to 63, which is why the identities test expects 202122…3F in
        // upper-case hex.
        for (int i = 0; i < 32; ++i)
            ctx.exporter[i] = static_cast<std::uint8_t>(32 + i);
        ni.fill(0x11);
        nr.fill(0x22);
    }
};

TEST_F(Vectors, NumericComparisonDerivations) {
    // The role goes into the commitment, so the two sides' commitments differ even with the same
    // context and equal-length values.
    const auto ci = ctx.commitment(pairing_sas::kInitiatorRole, ni);
    EXPECT_EQ(hex(ci), "e7f3120d82676827588715d529f88cea459422515fb8f9d9f13a9bf146e07dea");
    EXPECT_EQ(hex(ctx.commitment(pairing_sas::kResponderRole, nr)),
              "f98722dc561c3d1ca0a64f7a2a9f44c819edf3e1e38b0e14ae5166bf0b294fd2");
    const auto t = ctx.transcript(ni, nr);
    EXPECT_EQ(hex(t), "28d89f64ece4ba9dc134fb0baef8aa69c636d902c10b59883907a8add21a982a");
    // Deriving the key from the context under its label can fail, so the result is checked before
    // it is dereferenced.
    auto k = ctx.key(pairing_sas::kKeyConfirmationLabel);
    ASSERT_TRUE(k);
    // The last argument is the stage number; as the proof test shows, the same key and transcript
    // give a different proof for another stage.
    EXPECT_EQ(hex(pairing::proof(*k, t, 5)),
              "f98724499cccc06f2bb6f706377c7bf2978ae47ada2451c535cc2d16daab56e5");
    // code answers an optional string; value_or("") turns a missing code into a plain mismatch.
    EXPECT_EQ(ctx.code(t).value_or(""), "192963");
}

TEST_F(Vectors, CodeSkipsBiasedTagsAndKeepsLeadingZeros) {
    // SHA-256 of the 32-bit number 6682 as transcript: the counter-0 tag reads 4,294,000,000 or
    // more, so the code comes from counter 1. Number 4 gives a code below 100,000.
    EXPECT_EQ(ctx.code(digest_of(6682)).value_or(""), "761986");
    EXPECT_EQ(ctx.code(digest_of(4)).value_or(""), "081207");
}

TEST_F(Vectors, CommitmentCheckAcceptsOnlyTheCommittedValue) {
    const auto ci = ctx.commitment(pairing_sas::kInitiatorRole, ni);
    // The second argument is the role number; role 2 with an initiator commitment is refused
    // below.
    EXPECT_TRUE(pairing_sas::check_commitment(ctx, 1, ci, ni));
    auto other = ni;
    other[31] ^= 1;
    EXPECT_FALSE(pairing_sas::check_commitment(ctx, 1, ci, other));
    EXPECT_FALSE(pairing_sas::check_commitment(ctx, 2, ci, ni)) << "role is bound";
    // Lengths are checked as well: a 31-byte value or a 31-byte commitment is refused. The short
    // commitment shows that the refusal is a PermissionDenied error whose generic text does not
    // say which check failed.
    EXPECT_FALSE(pairing_sas::check_commitment(ctx, 1, ci, pairing::Bytes(ni).first(31)));
    auto bad = pairing_sas::check_commitment(ctx, 1, pairing::Bytes(ci).first(31), ni);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, px::ErrorKind::PermissionDenied);
    EXPECT_EQ(bad.error().text, "identity or trust operation rejected");
}

TEST_F(Vectors, ProofVerifiesOnlyForItsStageAndKey) {
    auto k = ctx.key(pairing_sas::kKeyConfirmationLabel);
    auto k2 = ctx.key(pairing_sas::kNumericComparisonLabel);
    ASSERT_TRUE(k && k2);
    const auto t = ctx.transcript(ni, nr);
    const auto p = pairing::proof(*k, t, 7);
    EXPECT_TRUE(pairing::verify(*k, t, 7, p));
    // A proof is bound to both its stage and its key: stage 8 rejects a stage-7 proof, and so does
    // the numeric-comparison key, as does a truncated proof.
    EXPECT_FALSE(pairing::verify(*k, t, 8, p));
    EXPECT_FALSE(pairing::verify(*k2, t, 7, p));
    EXPECT_FALSE(pairing::verify(*k, t, 7, pairing::Bytes(p).first(31)));
}

TEST_F(Vectors, CodeEntryDerivations) {
    // Two 33-byte messages that differ in every byte, including the first.
    const std::array<std::uint8_t, 33> ma = [] {
        std::array<std::uint8_t, 33> m{};
        m.fill(1);
        m[0] = 'A';
        return m;
    }();
    std::array<std::uint8_t, 33> mb{};
    mb.fill(2);
    mb[0] = 'B';
    const auto t =
        pairing::transcript(ctx.operation, ctx.initiator, ctx.responder, ctx.exporter, ma, mb);
    EXPECT_EQ(hex(t), "265b289552b652901d314f5ac9199932f131fc6ea582b611fb0202400fab2d30");
    px::SecretBytes spake(32);
    for (int i = 0; i < 32; ++i)
        spake[i] = static_cast<std::uint8_t>(100 + i);
    // confirmation_key consumes the SPAKE2 secret: afterwards the buffer is empty, so the same
    // secret cannot be fed in twice.
    auto k = pairing::confirmation_key(spake, ctx.exporter);
    ASSERT_TRUE(k);
    EXPECT_TRUE(spake.empty()) << "the SPAKE2 key is wiped once used";
    EXPECT_EQ(hex(pairing::proof(*k, t, 3)),
              "97e25aa6739b939b869e0294cb0d53d13f4fbeaf3ea3c4ec562b3acd6f3683d1");
}

TEST_F(Vectors, IdentitiesPutTheInitiatorFirstAndTheExporterInUpperHex) {
    // The two strings share one base, with the initiator's id before the responder's, and differ
    // only in the A/ or B/ prefix.
    auto [a, b] = pairing::identities(ctx.initiator, ctx.responder, ctx.exporter);
    const std::string base =
        "Tandemdesk/PAIRING_V1/mac=" + ctx.initiator + "/windows=" + ctx.responder +
        "/tls=202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";
    EXPECT_EQ(a, "A/" + base);
    EXPECT_EQ(b, "B/" + base);
}

TEST(Code, PasswordIsExactlySixAsciiDigits) {
    struct Case {
        const char* why;
        std::string text;
        bool ok;
    };
    // Only exactly six bytes from '0' to '9' pass. Six bytes that include NULs fail, and so do two
    // full-width digits, which also take six bytes in UTF-8.
    const Case cases[] = {
        {"six digits", "000042", true},
        {"five digits", "12345", false},
        {"seven digits", "1234567", false},
        {"a letter", "12a456", false},
        {"three digits and NULs", std::string("123\0\0\0", 6), false},
        {"full-width digit bytes", "１２", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto pw = pairing::password(c.text);
        EXPECT_EQ(pw.has_value(), c.ok);
        if (pw) {
            // An accepted password views the same text, with leading zeros kept.
            EXPECT_EQ(pw->view(), c.text);
        }
    }
}

TEST(Code, NewCodeRedrawsBiasedValuesAndKeepsLeadingZeros) {
    // 4,294,967,295 and 4,294,000,000 are both at or above the bias limit and are redrawn;
    // 4,293,999,999 is taken, and its last six digits give 999999.
    std::deque<std::uint32_t> draws = {4'294'967'295u, 4'294'000'000u, 4'293'999'999u};
    auto draw = [&]() -> px::Result<std::uint32_t> {
        if (draws.empty()) return px::fail(px::ErrorKind::Other, "empty");
        auto v = draws.front();
        draws.pop_front();
        return v;
    };
    auto code = pairing::new_code(draw);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->view(), "999999");
    draws = {42};
    // 42 is taken on the first draw and padded to six digits.
    EXPECT_EQ(pairing::new_code(draw)->view(), "000042");
    draws = {};
    // With the queue empty the draw fails, and new_code passes that failure on instead of making a
    // code.
    EXPECT_FALSE(pairing::new_code(draw)) << "a failing random source fails the code";

    // With the default random source, each of 200 fresh codes must pass password's six-digit
    // check.
    for (int i = 0; i < 200; ++i) {
        auto fresh = pairing::new_code();
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(pairing::password(fresh->view()));
    }
}

} // namespace

namespace {

TEST(Comparison, DocumentIsCompactWithCodeThenPeer) {
    const std::string peer = repeat("0A", 32);
    auto doc = pairing_sas::comparison_document("000042", peer);
    // Compact JSON with no spaces and the code before the peer, so equal inputs always give
    // byte-identical text on both sides.
    EXPECT_EQ(doc.view(), "{\"code\":\"000042\",\"peer\":\"" + peer + "\"}");
}

} // namespace
