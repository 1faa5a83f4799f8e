#include "vornserver/schema/migration.h"

#include <gtest/gtest.h>

namespace {

TEST(SetFolderInfoTypes, TurnsTypeBitsIntoColumns) {
    struct Case {
        int64_t bits;
        int64_t isFolder, isTrash, shareType, groupType, isSubDomain;
    };
    const Case cases[] = {
        {0x0, 0, 0, 0, 0, 0},
        {0x1, 1, 0, 0, 0, 0},
        {0x4, 0, 1, 0, 0, 0},
        {0x10, 0, 0, 1, 0, 0},
        {0x8000, 0, 0, 0, 0, 0},
        {0x8010, 0, 0, 2, 0, 0},
        {0x99, 1, 0, 1, 4, 0},
        {0x98, 0, 0, 1, 2, 0},  // 0x1 missing: not a partner, 0x80 makes it an organisation
        {0x40, 0, 0, 0, 1, 0},
        {0xC0, 0, 0, 0, 1, 0},  // domain wins over organisation
        {0x80, 0, 0, 0, 2, 0},
        {0x100, 0, 0, 0, 3, 0},
        {0x180, 0, 0, 0, 2, 0},
        {0x240, 0, 0, 0, 1, 1},
        {0x200, 0, 0, 0, 0, 1},
        {65537, 1, 0, 1, 2, 0},
        {66057, 1, 0, 1, 2, 1},
        {0x10001, 1, 0, 1, 2, 0},
        {0x18011, 1, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        vorn::migrationFolderInfo node;
        node.shareType = 9;  // every field is written
        node.groupType = 9;
        vorn::setFolderInfoTypes(c.bits, node);
        EXPECT_EQ(node.isFolder, c.isFolder) << std::hex << c.bits;
        EXPECT_EQ(node.isTrash, c.isTrash) << std::hex << c.bits;
        EXPECT_EQ(node.shareType, c.shareType) << std::hex << c.bits;
        EXPECT_EQ(node.groupType, c.groupType) << std::hex << c.bits;
        EXPECT_EQ(node.isSubDomain, c.isSubDomain) << std::hex << c.bits;
    }
}

TEST(NormalizeOrgPath, CollapsesOrganisedAreas) {
    struct Case {
        std::string in, out;
        bool changed;
    };
    const Case cases[] = {
        {"/C/A/B", "/C/A/B", false},
        {"", "", false},
        {"/C/.organized", "/C/.organized", false},  // the marker needs its slash
        {"/C/.organized/a", "/C/.organized/a", true},
        {"/C/.organized/a/b/c", "/C/.organized/c", true},
        {"/C/.organized/a/b/.trash/x", "/C/.organized/b/.trash", true},
        {"/C/.organized/a/.trash", "/C/.organized/a/.trash", true},
        {"/C/.organized/x/y", "/C/.organized/y", true},
        {"/C/.organized/x/.trash/z/w", "/C/.organized/x/.trash", true},
        {"/C/.organized/a/.organized/b", "/C/.organized/b", true},  // the first marker counts
    };
    for (const Case& c : cases) {
        auto [out, changed] = vorn::normalizeOrgPath(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.changed) << c.in;
    }
}

TEST(MigrationPaths, JoinCleanAndCountDepth) {
    struct Case {
        std::string parent, name, full;
        int64_t depth;
    };
    const Case cases[] = {
        {"", "Corp", "/Corp", 1},
        {"/Corp", "A", "/Corp/A", 2},
        {"/Corp/", "A", "/Corp/A", 2},
        {"/Corp", "A/", "/Corp/A", 2},
        {"/Corp//x", "./A", "/Corp/x/A", 3},
        {"/Corp/x", "../A", "/Corp/A", 2},
        {"", "/Corp", "/Corp", 1},
        {"/Corp", "", "/Corp", 1},
        {"", "", "/", 1},
        {"/", "..", "/", 1},
        {"", "a/b", "/a/b", 2},
    };
    for (const Case& c : cases) {
        std::string full = vorn::migrationFullPath(c.parent, c.name);
        EXPECT_EQ(full, c.full) << c.parent << " + " << c.name;
        EXPECT_EQ(vorn::migrationPathDepth(full), c.depth) << full;
    }
}

}  // namespace
