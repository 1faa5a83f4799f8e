/*
 * Checks how raw frames become transaction objects or refusals. The fixture installs factories for
 * five codes whose objects carry a name, so a result can be recognised by that name, and it
 * restores the global factory table and the edition mode after each test. Tests build their input
 * with frame() and mostly read the outcome through made(). The last test works without the fixture
 * and compares the code table's rows with the allow-lists and fixed totals.
 */
#include "vornserver/protocol/trcreate.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {
namespace {

// Stand-ins for the types that later work builds, told apart by their names.
struct standIn : sessionbase {
    explicit standIn(std::string name) : name(std::move(name)) {}
    bool process(session&) override { return true; }
    std::string name;
};
// The function takes no arguments, so the name has to be part of its type: each name instantiates
// a separate factory function.
template <const char* Name>
std::unique_ptr<base> make() {
    return std::make_unique<standIn>(Name);
}
// Named arrays, because a string literal can't be a template argument.
constexpr char checkConnection[] = "trCheckConnection";
constexpr char securityKey[] = "trGenerateSecurityKey";
constexpr char login[] = "trLogin";
constexpr char openFile[] = "trOpenFile";
constexpr char readFile[] = "trReadFile";

// Writes the length as four bytes, highest first, exactly as given and without checking it against
// the contents, so tests can make frames that lie. An honest length counts itself, the code and
// the payload: 4 + 4 + 4 = 12 for a payload of "abcd".
std::string frame(uint32_t length, const std::string& code, const std::string& payload = "") {
    std::string f;
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
    return f + code + payload;
}

class TrCreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        for (const auto& [code, f] : std::initializer_list<std::pair<const char*, trFactory>>{
                 {"C901", make<checkConnection>},
                 {"GSK1", make<securityKey>},
                 {"L100", make<login>},
                 {"O101", make<openFile>},
                 {"R101", make<readFile>}}) {
            // setTrFactory returns the factory it replaces, which TearDown needs to put back.
            saved_.emplace_back(code, setTrFactory(code, f));
        }
        savedWendal_ = common.VornServerInfo.ServerInfo.KelmWendalMode;
    }
    // The table and the mode are global, so anything left changed here would leak into later tests
    // of the same process.
    void TearDown() override {
        for (const auto& [code, f] : saved_) setTrFactory(code, f);
        common.VornServerInfo.ServerInfo.KelmWendalMode = savedWendal_;
    }

    // The cast holds only for codes whose factory is one of the five from SetUp; use it with
    // another built type and the name is read from the wrong class.
    static std::string made(const std::string& f) {
        auto t = trcreate(f);
        if (t.err) return "error: " + t.err.text();
        return static_cast<standIn&>(*t.value).name;
    }

    std::vector<std::pair<std::string, trFactory>> saved_;
    bool savedWendal_ = false;
};

TEST_F(TrCreateTest, Refusals) {
    // These frames have all 8 bytes of a head, so it is the length field alone that gets them
    // refused.
    for (uint32_t length = 0; length < 8; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(made(frame(length, "C901")), "error: Can't recognized packet");
    }
    // The opposite case: the length is acceptable, but only 7 bytes are there.
    EXPECT_EQ(made(frame(8, "C90")), "error: Can't recognized packet");
    EXPECT_EQ(made(""), "error: Can't recognized packet");
    EXPECT_EQ(made(frame(8, "c901")), "error: Unrecognized TR code c901");
    EXPECT_EQ(made(frame(8, "ZZZZ")), "error: Unrecognized TR code ZZZZ");
    // The code is an argument of the format, not the format itself, so its percent signs come out
    // unchanged.
    EXPECT_EQ(made(frame(8, "%s%n")), "error: Unrecognized TR code %s%n");
    // A code of the table whose type is not built yet is unknown as well.
    const trFactory before = setTrFactory("C902", nullptr);
    EXPECT_EQ(made(frame(8, "C902")), "error: Unrecognized TR code C902");
    setTrFactory("C902", before);
}

TEST_F(TrCreateTest, AFrameBecomesAFreshObjectHoldingIt) {
    auto t = trcreate(frame(8, "C901"));
    ASSERT_FALSE(t.err) << t.err.text();
    EXPECT_EQ(static_cast<standIn&>(*t.value).name, "trCheckConnection");
    EXPECT_EQ(t.value->packet.code, "C901");
    EXPECT_EQ(t.value->packet.size, 8u);
    EXPECT_EQ(t.value->packet.dataSize, 0u);
    EXPECT_EQ(t.value->packet.cp, 0u);
    EXPECT_EQ(t.value->cipher, trCipher::plain);
    t.value->setVars();
    t.value->setReq();  // no request variables: nothing to decode

    // A length of 12 less the 8 bytes of the head leaves a dataSize of 4.
    auto r = trcreate(frame(12, "R101", "abcd"));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value->packet.dataSize, 4u);
    EXPECT_EQ(r.value->packet.data.substr(0, 4), "abcd");
    EXPECT_EQ(r.value->cipher, trCipher::imageTransfer);
    // Both results live until the end of the comparison, so equal addresses could only mean a
    // shared object.
    EXPECT_NE(trcreate(frame(8, "C901")).value.get(), trcreate(frame(8, "C901")).value.get());
}

TEST_F(TrCreateTest, TheEditionModeAdmitsOnlyItsLists) {
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    // C901 has a factory here and is still refused, since the mode is checked before the factory
    // is looked up.
    EXPECT_EQ(made(frame(8, "C901")), "error: The TR 'C901' not allowed to processing in the Kelm Wendal mode");
    EXPECT_EQ(made(frame(8, "GSK1")), "trGenerateSecurityKey");
    EXPECT_EQ(made(frame(8, "L100")), "trLogin");
    EXPECT_EQ(made(frame(8, "O101")), "trOpenFile");
    EXPECT_EQ(made(frame(8, "QQQQ")), "error: The TR 'QQQQ' not allowed to processing in the Kelm Wendal mode");
    EXPECT_EQ(made(frame(8, "c901")), "error: The TR 'c901' not allowed to processing in the Kelm Wendal mode");
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;
    EXPECT_EQ(made(frame(8, "C901")), "trCheckConnection");
}

TEST(TrTable, RowsAgreeWithTheAllowListsAndEachOther) {
    vtest::serverEnv();
    std::set<std::string> codes, basic, wendal, typeNames;
    int baseHeads = 0;
    std::set<std::string> imageTransfer;
    for (const trCode& row : trCodes()) {
        EXPECT_EQ(std::string(row.code).size(), 4u) << row.code;
        // insert reports false in second when the value was already there, which catches duplicate
        // codes; the type names are checked the same way.
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        EXPECT_TRUE(typeNames.insert(row.typeName).second) << row.typeName;
        EXPECT_EQ(std::string(row.typeName).rfind("tr", 0), 0u) << row.typeName;
        if (row.edition == trEdition::basic) basic.insert(row.code);
        if (row.edition == trEdition::wendal) wendal.insert(row.code);
        if (row.head == trHead::base) ++baseHeads;
        if (row.cipher == trCipher::imageTransfer) imageTransfer.insert(row.code);
    }
    // Adding or removing a row changes this total, and the next one too if the row has the base
    // head.
    EXPECT_EQ(codes.size(), 132u);
    EXPECT_EQ(baseHeads, 24);
    // Set equality works in both directions: a listed code without a matching row fails as well as
    // a row missing from the list.
    EXPECT_EQ(basic, common.basicTRs);
    EXPECT_EQ(wendal, common.wendalTRs);
    EXPECT_EQ(imageTransfer, (std::set<std::string>{"DDF2", "R101", "W101"}));
    ASSERT_NE(findTrCode("GSK1"), nullptr);
    EXPECT_STREQ(findTrCode("GSK1")->typeName, "trGenerateSecurityKey");
    EXPECT_EQ(findTrCode("L100")->cipher, trCipher::always);
    EXPECT_EQ(findTrCode("KAUI")->head, trHead::base);
    EXPECT_EQ(findTrCode("gsk1"), nullptr);
    EXPECT_THROW(setTrFactory("NONE", nullptr), std::out_of_range);
}

}  // namespace
}  // namespace vorn
