/*
 * Checks small support pieces: a Result that holds either a value or an error with a kind and
 * text, UTF-8 validation, all-or-nothing text copies into caller buffers, a guard that turns a
 * throw into a given return value, and moving and resizing of SecretBytes.
 */
#include <gtest/gtest.h>

#include "ffi_support.hpp"
#include "result.hpp"
#include "secret.hpp"
#include "text.hpp"

namespace {

px::Result<int> half(int x) {
    // x % 2 is nonzero for any odd x, negative ones too. So half(3) fails with "odd" and half(4)
    // gives 2.
    if (x % 2) return px::fail(px::ErrorKind::InvalidInput, "odd");
    return x / 2;
}

TEST(Result, CarriesValueOrError) {
    auto ok = half(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, px::ErrorKind::InvalidInput);
    EXPECT_EQ(bad.error().text, "odd");
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
    struct Case {
        const char* why;
        std::string text;
        bool valid;
    };
    // Overlong forms, UTF-16 surrogates, values past U+10FFFF and cut sequences must all fail,
    // even though each byte on its own looks like part of a sequence.
    const Case cases[] = {
        {"ascii", "abc", true},
        {"two-byte", "\xc5\x82", true},
        {"four-byte", "\xf0\x9f\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated", "\xe2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::valid_utf8(c.text), c.valid);
    }
    // ASCII is checked a word at a time: a fault or a sequence at any offset of a long run, and a
    // sequence cut at the very end, must still be seen.
    for (std::size_t at = 0; at < 24; ++at) {
        // The offset runs over all 24 positions, so each inserted sequence lands at every
        // alignment inside and across word-sized chunks.
        SCOPED_TRACE(at);
        std::string run(24, 'a');
        EXPECT_TRUE(text::valid_utf8(run));
        EXPECT_TRUE(text::valid_utf8(std::string(run).insert(at, "\xc5\x82")));
        EXPECT_FALSE(text::valid_utf8(std::string(run).insert(at, "\x80")));
        EXPECT_FALSE(text::valid_utf8(std::string(run).insert(at, "\xed\xa0\x80")));
        // The prefix has length at, so the cut sequence is the last thing in the string at every
        // length.
        EXPECT_FALSE(text::valid_utf8(run.substr(0, at) + "\xe2\x82"));
    }
}

TEST(FfiCopy, CopiesWholeOrNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // "abcd" needs 5 bytes with its terminator. With only 4, the call returns -1 and writes
    // nothing.
    EXPECT_EQ(ffi::copy_text("abcd", out, sizeof out), -1);
    EXPECT_EQ(out[0], 'x');
    // The return value counts the copied characters without the terminator.
    EXPECT_EQ(ffi::copy_text("abc", out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    // When the callable throws, guard returns its first argument.
    EXPECT_EQ(ffi::guard(-1, []() -> int { throw 1; }), -1);
}

TEST(SecretBytes, MovesLeaveNothingBehind) {
    px::SecretBytes a(std::string_view("secret"));
    px::SecretBytes b(std::move(a));
    // The moved-from value is left empty.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "secret");
    b.resize(3);
    EXPECT_EQ(b.view(), "sec");
}

} // namespace
