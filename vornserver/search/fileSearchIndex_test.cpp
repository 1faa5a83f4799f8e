// The index's tables with their seeded stop words, and the tokeniser.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/outputTap.h"
#include "vornserver/search/search_testing.h"

namespace vorn {
namespace {

using Tokens = std::map<std::string, int64_t>;

// Checks the tokeniser and the stop-word set-up against a live database. One table of cases goes
// through both splitString and stringIndexing, so each text shows the raw tokens beside what is
// left after lower-casing and stop words. The other tests read or change the stop-word table and
// call createNewFileSearch again to see what a later start seeds. An index keeps the stop words it
// read at creation, so a changed table shows only in a newly made index.
TEST_F(SearchIndexTest, TokenisesAsTheIndexStoresNames) {
    struct Case {
        const char* text;
        std::vector<std::string> split;
        Tokens counted;
    } cases[] = {
        {"", {}, {}},
        {"-_. ,/", {}, {}},
        {"a-b", {"b"}, {{"b", 1}}},
        {"x.TXT", {"TXT"}, {{"txt", 1}}},
        {"ab_ab", {"ab", "ab"}, {{"ab", 2}}},
        {"the report", {"the", "report"}, {{"report", 1}}},
        {"a", {"a"}, {}},  // a whole-word stop word
        {"x", {"x"}, {{"x", 1}}},
        {"집.txt", {"집", "txt"}, {{"집", 1}, {"txt", 1}}},  // one syllable is three bytes
        {"한국은", {"한국은"}, {{"한국", 1}}},
        {"학생들에게", {"학생들에게"}, {{"학생", 1}}},  // the longest tail is cut, not 에게
        {"에서", {"에서"}, {{"에서", 1}}},             // a suffix that is the whole token stays
        {"그것", {"그것"}, {{"그것", 1}}},             // a whole-word stop word as tail does not cut
        {"Report\t2021", {"Report\t2021"}, {{"report\t2021", 1}}},  // tab belongs to tokens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(index->splitString(c.text), c.split);
        EXPECT_EQ(index->stringIndexing(c.text), c.counted);
    }
}

TEST_F(SearchIndexTest, AFreshDatabaseGetsFiveTablesAndTheStopWordsInOrder) {
    for (const char* table : {"indexing_file_master", "indexing_filename_token", "indexing_foldername_token",
                              "indexing_tag_token", "indexing_stop_words"}) {
        // Only the schema of this connection is asked, as a table of the same name in another
        // schema of the server would be counted too.
        EXPECT_EQ(count(std::string("select count(*) from information_schema.tables where table_schema = database() "
                                    "and table_name = '") +
                        table + "'"),
                  1)
            << table;
    }
    // The order of the words is part of the check: the rows are read back by id and joined with
    // single spaces, so a word moved, lost or doubled changes the string.
    const std::string suffixes =
        "는 은 가 을 를 이가 하다 한다 의 에 했다 란 에서 해 다는 이 등을 되다 된다 됐다 으로 하고 이다 들의 들과 들에 "
        "들에게 것이며 하는 들이 고 한 에게 할 듯 까지는 지는";
    const std::string wholes =
        "수 만큼 있는 있다고 있다는 안 이를 이것은 그리고 그러나 그렇지만 그렇다고 그래서 더욱 더욱이 더구나 것 있었다 "
        "있도록 않는 것이다 없게 왜 it this that there these those its he she my you your we our ours thay a the one "
        "be can could should would will shall of to do did does from by at";
    std::string gotSuffixes, gotWholes;
    auto [rows, err] = common.db.Query("select word, whole_word from indexing_stop_words order by id");
    ASSERT_FALSE(err) << err.text();
    while (rows.Next()) {
        // The flag picks which of the two strings this row's word is added to.
        std::string& into = rows.String("whole_word") == "1" ? gotWholes : gotSuffixes;
        if (!into.empty()) into += " ";
        into += rows.String("word");
        // Every suffix stop word comes before every whole-word one.
        if (rows.String("whole_word") == "0") {
            EXPECT_TRUE(gotWholes.empty()) << rows.String("word");
        }
    }
    EXPECT_EQ(gotSuffixes, suffixes);
    EXPECT_EQ(gotWholes, wholes);
    // 37 suffix words and 57 whole words make 94.
    EXPECT_EQ(count("select count(*) from indexing_stop_words"), 94);
}

TEST_F(SearchIndexTest, ALaterStartSeedsNothingAndReadsTheTableAsItIs) {
    // 94 words less this one leave 93. A start that seeded an existing table again would bring the
    // count back up.
    ASSERT_FALSE(common.db.Exec("delete from indexing_stop_words where word = 'the'").err);
    auto again = createNewFileSearch(common.db);
    ASSERT_TRUE(again);
    EXPECT_EQ(count("select count(*) from indexing_stop_words"), 93);
    // With its row gone "the" is an ordinary token, so the words come from the table and not from
    // a list in the code.
    EXPECT_EQ(again->stringIndexing("the report"), (Tokens{{"the", 1}, {"report", 1}}));
    // Only the stop-word table was missing: it alone is made, and seeded.
    ASSERT_FALSE(common.db.Exec("drop table indexing_stop_words").err);
    ASSERT_TRUE(createNewFileSearch(common.db));
    EXPECT_EQ(count("select count(*) from indexing_stop_words"), 94);
}

TEST_F(SearchIndexTest, AnUnreadableStopWordTableGivesAnIndexWithoutStopWords) {
    // The table still exists, so the check for missing tables passes and only the reading of the
    // words fails. That is why an index is returned here and not null.
    ASSERT_FALSE(common.db.Exec("alter table indexing_stop_words drop column whole_word").err);
    vtest::OutputTap tap;
    auto without = createNewFileSearch(common.db);
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->isStopWordsEmpty());
    EXPECT_NE(tap.text().find("Can't access the indexing_stop_words. "), std::string::npos) << tap.text();
    EXPECT_EQ(without->stringIndexing("the report"), (Tokens{{"the", 1}, {"report", 1}}));
}

TEST_F(SearchIndexTest, StartUpKeepsTheIndexInCommon) {
    common.search = index;
    EXPECT_EQ(currentSearchIndex(), index);
    // An empty `common.search` must give null and not a stale index.
    common.search.reset();
    EXPECT_EQ(currentSearchIndex(), nullptr);
}

}  // namespace
}  // namespace vorn
