/*
 * Tests the json module. parse refuses text that breaks the strict grammar with InvalidData,
 * checks a byte cap before reading anything, and allows nesting to depth 128. Its typed views
 * return nothing for a value of the wrong kind or an integer that is out of range. parse_in_situ
 * reads from a caller's buffer and still yields a value that does not depend on it. write
 * serialises a value built with chained add and push calls, in compact or indented form and in
 * insertion or byte-sorted key order, and what it writes parses back to an equal value.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cap is 65536 bytes, far above any text here, so only the size-cap test meets a limit.
constexpr std::size_t kCap = 1 << 16;

// A depth of 3 gives [[[]]], that is, arrays nested three deep.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, RefusesWhatTheStrictReaderMustRefuse) {
    struct Case {
        const char* why;
        std::string text;
    };
    // 55110000000005050052e289 is about 5.5e19 times 1e289, so near 5.5e308, which is above the
    // largest double of about 1.8e308. The NUL case is built with an explicit length of 5 because
    // a C string would end at the NUL. A depth of 129 is one past the accepted 128.
    const Case cases[] = {
        {"empty text", ""},
        {"only whitespace", "  \n"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"repeated key", R"({"a":1,"a":2})"},
        {"repeated key among many",
         R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"c":0})"},
        {"repeated key in a nested object", R"({"x":[{"k":true,"k":false}]})"},
        {"trailing content", "{} {}"},
        {"trailing comma", "[1,]"},
        {"comment", "{} // no"},
        {"number beyond the range of a double", "55110000000005050052e289"},
        {"negative number beyond the range of a double", "[-1e400]"},
        {"NaN", "[NaN]"},
        {"single quotes", "{'a':1}"},
        {"invalid UTF-8 in a string", "[\"\xC3\x28\"]"},
        {"invalid UTF-8 in a key", "{\"\xFF\":1}"},
        {"lone low surrogate", R"(["\udc00"])"},
        {"lone high surrogate", R"(["\ud800x"])"},
        {"lone low surrogate in a key", R"({"\uddac":1})"},
        {"NUL byte after the value", std::string("{}\0{}", 5)},
        {"raw control character in a string", "[\"a\x01\"]"},
        {"nesting of 129", nested(129)},
        {"leading zero", "[01]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = json::parse(c.text, kCap);
        ASSERT_FALSE(r);
        // Each refusal is reported as InvalidData, whichever rule was broken.
        EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
    }
}

TEST(Json, SizeCapIsCheckedBeforeParsing) {
    // One bracket, 98 spaces and one bracket make exactly 100 bytes, which a cap of 100 still
    // admits; one byte more is refused.
    std::string text = "[" + std::string(98, ' ') + "]"; // 100 bytes
    EXPECT_TRUE(json::parse(text, 100));
    auto r = json::parse(text + " ", 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "JSON text too large");
    // Garbage beyond the cap is never looked at: the error is the size, not the syntax.
    EXPECT_EQ(json::parse(std::string(101, 'x'), 100).error().text, "JSON text too large");
}

TEST(Json, DepthOf128IsAccepted) {
    EXPECT_TRUE(json::parse(nested(128), kCap));
}

TEST(Json, IntegersOnlyFromIntegerTokensWithinRange) {
    auto doc = json::parse(
        R"({"u8":255,"big":256,"neg":-1,"min64":-9223372036854775808,"max64":18446744073709551615,
            "frac":1.0,"exp":1e2,"over":18446744073709551616,"zero":-0})",
        kCap);
    ASSERT_TRUE(doc);
    auto at = [&](const char* k) { return doc->find(k); };
    // integer<T> succeeds only when the token has no fraction or exponent and its value fits T:
    // 255 fits uint8_t but 256 does not, INT64_MIN fits int64_t but not int32_t, UINT64_MAX fits
    // uint64_t but not int64_t, and 2^64 under over fits nothing asked here, though the document
    // still parses.
    EXPECT_EQ(at("u8")->integer<std::uint8_t>(), 255);
    EXPECT_FALSE(at("big")->integer<std::uint8_t>());
    EXPECT_EQ(at("big")->integer<std::uint16_t>(), 256);
    EXPECT_FALSE(at("neg")->integer<std::uint64_t>());
    EXPECT_EQ(at("neg")->integer<std::int32_t>(), -1);
    EXPECT_EQ(at("min64")->integer<std::int64_t>(), INT64_MIN);
    EXPECT_FALSE(at("min64")->integer<std::int32_t>());
    EXPECT_EQ(at("max64")->integer<std::uint64_t>(), UINT64_MAX);
    EXPECT_FALSE(at("max64")->integer<std::int64_t>());
    // 1.0 and 1e2 have integral values, yet they are refused because they are written with a
    // fraction or an exponent.
    EXPECT_FALSE(at("frac")->integer<std::uint32_t>());
    EXPECT_FALSE(at("exp")->integer<std::uint32_t>());
    EXPECT_FALSE(at("over")->integer<std::uint64_t>());
    // -0 reads as 0 even for an unsigned type.
    EXPECT_EQ(at("zero")->integer<std::uint32_t>(), 0u);
    EXPECT_EQ(at("frac")->kind(), json::Kind::Float);
}

TEST(Json, TypedViewsAnswerNoneForOtherKinds) {
    auto doc = json::parse(R"({"s":"1","b":true,"n":null,"a":[1],"o":{}})", kCap);
    ASSERT_TRUE(doc);
    // Each typed view gives nothing for a value of another kind rather than converting it, and
    // find returns nullptr both for an absent key and on an array.
    EXPECT_FALSE(doc->find("s")->integer<int>());
    EXPECT_FALSE(doc->find("b")->string());
    EXPECT_FALSE(doc->find("n")->boolean());
    EXPECT_TRUE(doc->find("a")->members().empty());
    EXPECT_TRUE(doc->find("o")->items().empty());
    EXPECT_EQ(doc->find("missing"), nullptr);
    EXPECT_EQ(doc->find("a")->find("x"), nullptr);
}

TEST(Json, StringsAreDecodedWithEscapes) {
    auto doc = json::parse(R"(["a\"b\\c\/\n\u00e9\ud83d\ude00", "z\u0000z"])", kCap);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->items()[0].string(), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(doc->items()[1].string(), std::string_view("z\0z", 3));
}

TEST(Json, InSituReadsTheSameDocumentFromTheCallersBuffer) {
    std::string text = R"({"key":[1,2,3],"s":"x\ty"})";
    auto copy = json::parse(text, kCap);
    std::vector<char> buffer(text.begin(), text.end());
    // The vector holds the text without a terminating NUL.
    auto in_situ = json::parse_in_situ(buffer, kCap);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(in_situ);
    px::wipe(buffer); // the value no longer refers to the buffer
    EXPECT_EQ(*copy, *in_situ);
    EXPECT_EQ(in_situ->find("s")->string(), "x\ty");
}

// Builds an object whose key order differs from byte order, both at the top level and in inner (z
// before a). Its string holds a quote, control byte 0x01, a two-byte UTF-8 character and a slash,
// so that escaping is exercised.
json::Value sample() {
    json::Value inner = json::Value::object();
    inner.add("z", json::Value::integer(-5)).add("a", json::Value::array());
    json::Value list = json::Value::array();
    list.push(json::Value::integer(1u)).push(json::Value::string("t\"\x01\xC3\xA9/"));
    json::Value o = json::Value::object();
    o.add("version", json::Value::integer(1))
        .add("list", std::move(list))
        .add("inner", std::move(inner))
        .add("none", json::Value::null())
        .add("flag", json::Value::boolean(false))
        .add("empty", json::Value::object());
    return o;
}

TEST(Json, CompactFormKeepsTheOrderKeysWereAdded) {
    EXPECT_EQ(json::write(sample(), json::Form::Compact),
              "{\"version\":1,\"list\":[1,\"t\\\"\\u0001\xC3\xA9/\"],\"inner\":{\"z\":-5,\"a\":[]},"
              "\"none\":null,\"flag\":false,\"empty\":{}}");
}

TEST(Json, AscendingKeyOrderSortsEveryObjectByBytes) {
    // Sorting also reaches the nested inner object, while array elements keep their order.
    EXPECT_EQ(json::write(sample(), json::Form::Compact, json::KeyOrder::Ascending),
              "{\"empty\":{},\"flag\":false,\"inner\":{\"a\":[],\"z\":-5},"
              "\"list\":[1,\"t\\\"\\u0001\xC3\xA9/\"],\"none\":null,\"version\":1}");
}

TEST(Json, FileFormIndentsByTwoSpaces) {
    // Each level adds two spaces, each key is followed by a colon and a space, empty containers
    // stay on one line, and no newline follows the closing brace.
    EXPECT_EQ(json::write(sample(), json::Form::File), "{\n"
                                                       "  \"version\": 1,\n"
                                                       "  \"list\": [\n"
                                                       "    1,\n"
                                                       "    \"t\\\"\\u0001\xC3\xA9/\"\n"
                                                       "  ],\n"
                                                       "  \"inner\": {\n"
                                                       "    \"z\": -5,\n"
                                                       "    \"a\": []\n"
                                                       "  },\n"
                                                       "  \"none\": null,\n"
                                                       "  \"flag\": false,\n"
                                                       "  \"empty\": {}\n"
                                                       "}");
}

TEST(Json, WrittenTextReadsBackEqual) {
    for (auto form : {json::Form::Compact, json::Form::File}) {
        auto back = json::parse(json::write(sample(), form), kCap);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, sample());
    }
    auto secret = json::write_secret(sample(), json::Form::Compact);
    // write_secret yields the same text, read here through view().
    EXPECT_EQ(secret.view(), json::write(sample(), json::Form::Compact));
}

TEST(Json, BuildingOnTheWrongKindIsAProgrammingError) {
    json::Value a = json::Value::array();
    // The default Value is only the thing being added; the throw comes from adding a key to an
    // array, or below from pushing onto an object.
    EXPECT_THROW(a.add("k", json::Value{}), std::logic_error);
    json::Value o = json::Value::object();
    EXPECT_THROW(o.push(json::Value{}), std::logic_error);
}

} // namespace
