/*
 * Pins the byte format of the payload variables by encoding values to hex and decoding hex back.
 * Most tests run a table of cases, comparing the decoded value and also where the packet's cursor
 * ends up, because the next variable starts reading there. Short, overlong and inconsistent input
 * gets as much attention as valid input, since decoding has no error result. Array tests go
 * through push, lodge and withdraw, where the element variables serve as the working storage for
 * each row.
 */
#include "vornserver/protocol/var.h"

#include <gtest/gtest.h>

#include "vesk/crypto/hash.h"

namespace vorn {
namespace {

// Cuts at dataSize, which is what counts as payload, rather than relying on the length of the data
// string.
std::string payloadHex(const packet& p) { return vesk::HexEncode(std::string_view(p.data).substr(0, p.dataSize)); }

// Appending doesn't move the cursor, so the packet is ready to be decoded from its first byte.
packet fromHex(std::string_view hex) {
    packet p;
    p.pokeBytes(vesk::HexDecode(hex));
    return p;
}

TEST(Var, Encodings) {
    varText abc, empty;
    abc.v = "abc";
    varBool yes, no;
    yes.set(true);
    no.set(false);
    varInt minusOne;
    minusOne.v = -1;
    varInt32 i32;
    i32.v = -2;
    varInt64 i64;
    // This is 2^32 + 2, a high half of 1 and a low half of 2. As the low half goes first, it
    // encodes as 00000002 00000001.
    i64.v = int64_t{1} << 32 | 2;
    varBytes noBytes, someBytes;
    // The explicit length keeps the zero byte, at which a plain literal would end.
    someBytes.v = std::string("a\0", 2);

    struct Case {
        varBase* var;
        std::string hex;
    };
    const Case cases[] = {
        {&abc, "0003616263"},      {&empty, "0000"},          {&yes, "000131"},
        {&no, "000130"},           {&minusOne, "ffff"},       {&i32, "fffffffe"},
        {&i64, "0000000200000001"}, {&noBytes, "00000000"},   {&someBytes, "000000026100"},
    };
    for (const Case& c : cases) {
        packet p;
        ASSERT_FALSE(c.var->lodge(p));
        EXPECT_EQ(payloadHex(p), c.hex);
    }
}

// Covers the whole round trip of an array: rows pushed, encoded, decoded into a second array and
// encoded again to the same bytes.
TEST(Var, ArrayEncodingRowAfterRow) {
    varText name;
    varInt32 number;
    varArray rows;
    rows.vars = {&name, &number};
    rows.reset();
    name.v = "ab";
    number.v = 1;
    ASSERT_FALSE(rows.push());
    name.v = "";
    number.v = -1;
    ASSERT_FALSE(rows.push());
    EXPECT_EQ(rows.cnt, 2u);
    EXPECT_EQ(rows.pos, 2u);

    packet p;
    ASSERT_FALSE(rows.lodge(p));
    // The row count 2, then "ab" with its length and 1, then an empty text, which is just its zero
    // length, and -1.
    EXPECT_EQ(payloadHex(p), "00000002" "00026162" "00000001" "0000" "ffffffff");
    // The element variables are left holding the last row.
    EXPECT_EQ(name.v, "");
    EXPECT_EQ(number.v, -1);

    // An array without rows still encodes its count, so a reader finds four zero bytes rather than
    // nothing.
    rows.reset();
    packet q;
    ASSERT_FALSE(rows.lodge(q));
    EXPECT_EQ(payloadHex(q), "00000000");

    // Decoding gives the same rows back.
    varArray back;
    varText name2;
    varInt32 number2;
    back.vars = {&name2, &number2};
    p.cp = 0;
    back.withdraw(p);
    EXPECT_EQ(back.cnt, 2u);
    EXPECT_EQ(p.remaining(), 0u);
    packet again;
    ASSERT_FALSE(back.lodge(again));
    EXPECT_EQ(payloadHex(again), payloadHex(p));
}

// Runs the same bytes through both types, which share the text rule and differ only when there is
// no value: the text becomes empty and the boolean "0".
TEST(Var, TextAndBoolDecoding) {
    struct Case {
        std::string name, hex;
        std::string text;   // decoded as a text
        uint32_t cpAfter;
        std::string boolean;  // the same bytes decoded as a boolean
    };
    // The cursor moves by the encoded length, not by what is kept: 5 bytes with three trailing
    // zeros give "ab" but end at 2 + 5 = 7. A length that can't be met leaves it at 2, and a
    // single byte, too short for a length field, leaves it at 0.
    const Case cases[] = {
        {"trailing zeros dropped", "00056162000000", "ab", 7, "ab"},
        {"all zeros kept", "0003000000", std::string(3, '\0'), 5, std::string(3, '\0')},
        {"inner zero kept", "000461006200", std::string("a\0b", 3), 6, std::string("a\0b", 3)},
        {"overlong stays after the length", "00096869", "", 2, "0"},
        {"zero length", "0000", "", 2, "0"},
        {"one byte", "00", "", 0, "0"},
        {"nothing", "", "", 0, "0"},
        {"one", "000131", "1", 3, "1"},
    };
    for (const Case& c : cases) {
        packet p = fromHex(c.hex);
        varText t;
        t.withdraw(p);
        EXPECT_EQ(t.get(), c.text) << c.name;
        EXPECT_EQ(p.cp, c.cpAfter) << c.name;

        // A fresh packet, as the text has already moved the cursor of the first one.
        packet q = fromHex(c.hex);
        varBool b;
        b.withdraw(q);
        EXPECT_EQ(b.v, c.boolean) << c.name;
        EXPECT_EQ(q.cp, c.cpAfter) << c.name;
    }
}

// The first length promises 9 bytes where 6 are left, so only those two length bytes are consumed.
// The second variable then starts at offset 2 and reads a complete text of length 2.
TEST(Var, OverlongTextFallsThroughToTheNextVariable) {
    packet p = fromHex("0009" "00026869");
    varText first, second;
    first.withdraw(p);
    second.withdraw(p);
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(second.get(), "hi");
    EXPECT_EQ(p.remaining(), 0u);
}

TEST(Var, BoolIsTrueOnlyForOne) {
    struct Case {
        std::string hex;
        bool want;
    };
    const Case cases[] = {
        {"000131", true}, {"000130", false}, {"000474727565", false}, {"00023031", false}, {"", false}, {"0000", false},
    };
    for (const Case& c : cases) {
        packet p = fromHex(c.hex);
        varBool b;
        b.withdraw(p);
        EXPECT_EQ(b.get(), c.want) << c.hex;
    }
}

TEST(Var, NumberAndByteDecoding) {
    struct Case {
        std::string name, hex;
        int kind;  // 16, 32, 64 or 0 for a byte list
        int64_t number;
        std::string bytes;
        uint32_t cpAfter;
    };
    // A 64-bit number is read as two separate halves, so four bytes of ff give the low half,
    // 4294967295, with a high half of 0 and the cursor at 4. The 16-bit and 32-bit numbers consume
    // nothing when they are short. For byte lists, an unmet length is consumed but its bytes are
    // not.
    const Case cases[] = {
        {"int16 minus one", "ffff", 16, -1, "", 2},
        {"int16 short", "ff", 16, 0, "", 0},
        {"int32", "80000000", 32, INT32_MIN, "", 4},
        {"int32 three bytes left", "010203", 32, 0, "", 0},
        {"int64 both halves", "0000000200000001", 64, int64_t{1} << 32 | 2, "", 8},
        {"int64 low half only", "ffffffff", 64, 0xffffffff, "", 4},
        {"int64 all ones", "ffffffffffffffff", 64, -1, "", 8},
        {"bytes keep trailing zeros", "00000003610000", 0, 0, std::string("a\0\0", 3), 7},
        {"bytes overlong", "0000000961", 0, 0, "", 4},
        {"bytes huge length", "ffffffff6162", 0, 0, "", 4},
        {"bytes short length", "000000", 0, 0, "", 0},
        {"bytes empty", "00000000", 0, 0, "", 4},
    };
    for (const Case& c : cases) {
        packet p = fromHex(c.hex);
        switch (c.kind) {
            case 16: {
                varInt v;
                v.withdraw(p);
                EXPECT_EQ(v.v, c.number) << c.name;
                break;
            }
            case 32: {
                varInt32 v;
                v.withdraw(p);
                EXPECT_EQ(v.v, c.number) << c.name;
                break;
            }
            case 64: {
                varInt64 v;
                v.withdraw(p);
                EXPECT_EQ(v.v, c.number) << c.name;
                break;
            }
            default: {
                varBytes v;
                v.withdraw(p);
                EXPECT_EQ(v.v, c.bytes) << c.name;
                // The view decodes the same bytes, inside the packet, and
                // encodes them again as the copy does.
                packet q = fromHex(c.hex);
                varBytesRef r;
                r.withdraw(q);
                EXPECT_EQ(r.v, c.bytes) << c.name;
                EXPECT_EQ(q.cp, c.cpAfter) << c.name;
                // An empty result may be a default view that doesn't point into the packet, so the
                // bounds are checked only when there are bytes.
                if (!r.v.empty()) {
                    EXPECT_GE(r.v.data(), q.data.data()) << c.name;
                    EXPECT_LE(r.v.data() + r.v.size(), q.data.data() + q.data.size()) << c.name;
                }
                packet a, b;
                ASSERT_FALSE(v.lodge(a)) << c.name;
                ASSERT_FALSE(r.lodge(b)) << c.name;
                EXPECT_EQ(a.data, b.data) << c.name;
            }
        }
        EXPECT_EQ(p.cp, c.cpAfter) << c.name;
    }
}

TEST(Var, TextLimitIsTheLengthField) {
    varText t;
    t.v = std::string(65535, 'x');
    // A different last byte shows up a tail that was cut off or misplaced.
    t.v.back() = 'y';
    packet p;
    ASSERT_FALSE(t.lodge(p));
    // Two bytes of length plus 65535 of text.
    EXPECT_EQ(p.dataSize, 65537u);
    varText back;
    back.withdraw(p);
    EXPECT_EQ(back.v, t.v);

    // One byte more is refused rather than sent with a wrapped length.
    varText tooLong;
    tooLong.v = std::string(65536, 'x');
    packet q;
    // Something already in the payload lets the next check show that a refused text appends
    // nothing, not even its length.
    q.pokeInt16(7);
    EXPECT_TRUE(tooLong.lodge(q));
    EXPECT_EQ(payloadHex(q), "0007");
    varBool tooLongBool;
    tooLongBool.v = tooLong.v;
    EXPECT_TRUE(tooLongBool.lodge(q));

    // Nor does a row with such a text enter an array.
    varText cell;
    varArray rows;
    rows.vars = {&cell};
    cell.v = "ok";
    ASSERT_FALSE(rows.push());
    cell.v = tooLong.v;
    // The failed push cuts the row storage back to where it was and doesn't count the row, so the
    // array still encodes as its one good row.
    EXPECT_TRUE(rows.push());
    EXPECT_EQ(rows.cnt, 1u);
    packet r;
    ASSERT_FALSE(rows.lodge(r));
    EXPECT_EQ(payloadHex(r), "00000001" "00026f6b");
}

TEST(Var, ArrayDecodingStopsAtARowThatConsumesNothing) {
    struct Case {
        std::string name, hex;
        uint32_t cnt, cpAfter;
    };
    // One full row takes 3 bytes of text and 4 of number, which with the count ends at 4 + 3 + 4 =
    // 11. In the last case each row consumes only the 2 bytes of its empty text, because fewer
    // than the 4 bytes of a number are left, so the cursor ends at 4 + 2 + 2 = 8.
    const Case cases[] = {
        {"huge count, empty payload", "ffffffff", 0, 4},
        {"huge count, one row", "ffffffff" "0001610000000a", 1, 11},
        {"count shorter than the rows", "00000001" "0001610000000a" "000162", 1, 11},
        {"no count", "000000", 0, 0},
        // A row decoding only an empty text still consumed its length field.
        {"empty rows", "00000002" "0000" "0000", 2, 8},
    };
    for (const Case& c : cases) {
        varText text;
        varInt32 number;
        varArray rows;
        rows.vars = {&text, &number};
        packet p = fromHex(c.hex);
        rows.withdraw(p);
        EXPECT_EQ(rows.cnt, c.cnt) << c.name;
        EXPECT_EQ(p.cp, c.cpAfter) << c.name;
    }

    // An array without element variables holds no rows, whatever the count.
    varArray none;
    packet p = fromHex("ffffffff");
    // With no elements the first row consumes nothing, which ends the loop at once despite the
    // huge count.
    none.withdraw(p);
    EXPECT_EQ(none.cnt, 0u);
}

TEST(Var, MissingTrailingVariablesStayEmpty) {
    packet p = fromHex("0002" "6869");
    varText a, b;
    varBool c;
    varInt32 d;
    // A value set beforehand proves that decoding missing data overwrites the variable with 0
    // instead of leaving it alone.
    d.v = 9;
    for (varBase* v : std::initializer_list<varBase*>{&a, &b, &c, &d}) v->withdraw(p);
    EXPECT_EQ(a.v, "hi");
    EXPECT_EQ(b.v, "");
    EXPECT_EQ(c.v, "0");
    EXPECT_FALSE(c.get());
    EXPECT_EQ(d.v, 0);
}

}  // namespace
}  // namespace vorn
