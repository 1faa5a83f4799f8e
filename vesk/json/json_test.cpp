/*
 * Pins the exact bytes that Encode writes, checks that AppendText writes texts the same way, and
 * tries input that Encode and Decode must refuse. The byte checks go through encoded(), which
 * marks the test as failed if Encode reports an error. The nesting limit is tested in both
 * directions, right at MaxDepth, one past it and at 100000 levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/json/json.h"

namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the result is still returned and compared.
std::string encoded(const json& v) {
    auto r = vesk::json::Encode(v);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
}

TEST(JsonWriter, WritesPeerFacingForm) {
    struct Case {
        json value;
        std::string out;
    };
    // "a\xff" "b" is split so that the b is not read as a further hex digit, and strings holding a
    // zero byte give their length. The cut-off sequence E2 82 yields two replacements, one for
    // each byte. The pairs 1e20 and 1e21, and 0.000001 and 1e-7, stand on either side of the
    // switch to exponent form.
    const Case cases[] = {
        {json::object(), "{}\n"},
        {json::array(), "[]\n"},
        {nullptr, "null\n"},
        {true, "true\n"},
        {json{{"result", false}, {"message", ""}}, "{\"message\":\"\",\"result\":false}\n"},
        // keys in byte order, nested objects too; upper case sorts before lower case
        {json{{"b", 1}, {"a", json{{"z", 1}, {"Z", 2}}}, {"B", -3}},
         "{\"B\":-3,\"a\":{\"Z\":2,\"z\":1},\"b\":1}\n"},
        {json{{"\xc3\xa9", 1}, {"z", 2}}, "{\"z\":2,\"\xc3\xa9\":1}\n"},
        {"a<b", "\"a\\u003cb\"\n"},
        {"x>y & z", "\"x\\u003ey \\u0026 z\"\n"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\"\n"},
        {"quote\" back\\ nl\n cr\r tab\t", "\"quote\\\" back\\\\ nl\\n cr\\r tab\\t\"\n"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\"\n"},
        {std::string("nul\0x", 5), "\"nul\\u0000x\"\n"},
        // invalid UTF-8: each bad byte is one \ufffd; a real U+FFFD stays as it is
        {"a\xff" "b", "\"a\\ufffdb\"\n"},
        {"\xe2\x82", "\"\\ufffd\\ufffd\"\n"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"\n"},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"\n"},
        {json{{"k\xff", "v"}}, "{\"k\\ufffd\":\"v\"}\n"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"\n"},
        // numbers
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808\n"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615\n"},
        {1.5, "1.5\n"},
        {100.0, "100\n"},
        {0.1, "0.1\n"},
        {-0.0, "-0\n"},
        {1e21, "1e+21\n"},
        {1e20, "100000000000000000000\n"},
        {1e-7, "1e-7\n"},
        {0.000001, "0.000001\n"},
        {1.2345e-300, "1.2345e-300\n"},
        {json::array({1, "a", nullptr, json::array()}), "[1,\"a\",null,[]]\n"},
        {json::binary({0x66, 0x6f, 0x6f}), "\"Zm9v\"\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(encoded(c.value), c.out) << c.out;
}

TEST(JsonWriter, AppendsTextsAsTheDocumentWritesThem) {
    // Plain runs beside every kind of escape, at either end and in the middle.
    const std::string texts[] = {"",
                                 "plain-name_01.txt",
                                 "a <b> & \"c\" \\ d",
                                 std::string("\x01lead\x7f and trail\n\0", 18),
                                 "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 end",
                                 "bad \xff\xe2\x82 bytes \xed\xa0\x80!",
                                 "\xef\xbf\xbd"};
    for (const std::string& t : texts) {
        // Starting with some content shows that AppendText adds to the buffer and does not clear
        // it.
        std::string out = "[1,";
        vesk::json::AppendText(out, t);
        // Encode ends the document with a newline, which AppendText does not write, so the last
        // character is cut off before comparing.
        EXPECT_EQ(out, "[1," + encoded(t).substr(0, encoded(t).size() - 1)) << t;
    }
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        // The bad number sits in an array inside an object, so the refusal has to travel up
        // through both levels, and the part written before it must not show up in the result.
        auto r = vesk::json::Encode(json{{"a", json::array({1, d})}});
        EXPECT_TRUE(r.err);
        EXPECT_EQ(r.value, "");
    }
}

TEST(JsonWriter, ReadsBackAsTheSameDocument) {
    const json doc = {{"list", {1, 2.25, "t\xc3\xa9xt <&>"}}, {"obj", {{"n", nullptr}}}, {"big", 1e300}};
    // Reads back with the library's own parser, so a mistake shared by Encode and Decode could not
    // hide here.
    EXPECT_EQ(json::parse(encoded(doc)), doc);
}

TEST(JsonReader, ReadsDocumentsAndRefusesOthers) {
    // The bad byte stands inside a text, where it is replaced and the document is still accepted,
    // as is the white space around it.
    auto ok = vesk::json::Decode(" {\"a\":[1,\"x\xffy\"]}\n");
    ASSERT_FALSE(ok.err) << ok.err.text();
    EXPECT_EQ(ok.value["a"][1], "x\xef\xbf\xbdy");
    // Two documents in a row are refused, and so is a bad byte outside a text, since its
    // replacement is not valid JSON either.
    for (const char* bad : {"", "   ", "{", "[1,]", "{} {}", "\xff"}) {
        auto r = vesk::json::Decode(bad);
        EXPECT_TRUE(r.err) << bad;
        EXPECT_NE(r.err.text(), "") << bad;
    }
}

// `depth` arrays, one inside the other, around `inner`.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
    const int limit = vesk::json::MaxDepth;
    // Arrays and objects count together: 999 arrays around an object make 1000 levels and pass,
    // while 1000 arrays around it make 1001 and fail. In the last case the brackets stand inside a
    // text, so the depth is only 1.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(limit), true},
        {nested(limit - 1, "{\"a\":1}"), true},
        {nested(limit + 1), false},
        {nested(limit, "{\"a\":1}"), false},
        {nested(100000), false},
        {std::string(100000, '['), false},  // unclosed as well
        // brackets inside texts do not nest, escaped quotes do not end a text
        {"[\"" + std::string(5000, '[') + "\\\"{{\"]", true},
    };
    for (const Case& c : cases) {
        auto r = vesk::json::Decode(c.text);
        // Shows just the first 40 characters, as the longest of these texts has 200001.
        EXPECT_EQ(!r.err, c.ok) << c.text.substr(0, 40) << " " << r.err.text();
    }
    EXPECT_EQ(vesk::json::Decode(nested(100000)).err.text(), "json: document nested deeper than 1000");
}

TEST(JsonWriter, RefusesNestingDeeperThanTheLimit) {
    // Built from the inside out, without recursion.
    auto build = [](int depth) {
        json v = 1;
        // Even steps wrap the value in an object and odd ones in an array, so both container
        // branches of the writer are used. Moving spares a copy of the whole value built so far at
        // each step.
        for (int i = 0; i < depth; ++i) v = i % 2 ? json::array({std::move(v)}) : json{{"k", std::move(v)}};
        return v;
    };
    EXPECT_FALSE(vesk::json::Encode(build(vesk::json::MaxDepth)).err);
    // The limit is hit only after many opening brackets have been written, so the empty value
    // checked below shows that the unfinished text was thrown away.
    for (int depth : {vesk::json::MaxDepth + 1, 100000}) {
        auto r = vesk::json::Encode(build(depth));
        EXPECT_EQ(r.err.text(), "json: value nested deeper than 1000") << depth;
        EXPECT_EQ(r.value, "");
    }
}

}  // namespace
