// The ranked search over indexed files of a temporary storage root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "testing/outputTap.h"
#include "testing/tempdir.h"
#include "vesk/base/helpers.h"
#include "vornserver/core/timeText.h"
#include "vornserver/search/search_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Paths = std::optional<std::vector<std::string>>;

// Runs searchFiles against real files below a temporary root and turns the answer into
// "path=score" strings, so one comparison checks which files were found, their scores, their order
// and the cut. Files may be changed after indexing: size, time and existence are read from disk
// during the search, not from the index.
class SearchTest : public SearchIndexTest {
protected:
    // Indexes files at these relative paths (made first, all with one time,
    // so that equal hits come in path order).
    void indexFiles(const std::vector<std::string>& relatives) {
        for (const std::string& r : relatives) setTime(file(r), 1600000000);
        index->indexing(root(), {"docx"});
    }

    std::vector<SearchResultFile> search(const std::string& text, int options = 0, const std::string& exclude = "",
                                         const Paths& paths = std::nullopt, int64_t maxResult = 100,
                                         const searchFilter& keep = {}) {
        // The 1000 goes to maxRange, which searchFiles doesn't read; maxResult alone limits the
        // answer.
        return index->searchFiles(paths, text, exclude, 1000, maxResult, options, keep);
    }

    // "relative path=hits" of each hit, in the answer's order.
    std::vector<std::string> found(const std::vector<SearchResultFile>& hits) {
        std::vector<std::string> out;
        for (const SearchResultFile& h : hits) {
            // searchFiles clears the matched tokens once an entry has been looked at, so they
            // serve the scoring only and don't reach the caller.
            EXPECT_TRUE(h.words.empty());
            // The path is cut by the root's length, which leaves the leading slash. "{:g}" rounds
            // to six digits, so a float score of 1.1 prints as "1.1".
            out.push_back(h.path.substr(root().size()) + "=" + fmt::format("{:g}", h.hits));
        }
        return out;
    }

    // Whole seconds only, so that a time can be compared with localTimeText(seconds, 0). A failed
    // ASSERT in here leaves just this helper; the calling test goes on.
    static void setTime(const std::string& path, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

using Found = std::vector<std::string>;

TEST_F(SearchTest, ScoresGrowWithEveryFurtherDistinctToken) {
    indexFiles({"/org/team/report 2021.docx", "/x/report.docx", "/y/report.docx"});
    // Rows are counted in byte order of their tokens: "2021" gives 5, then "report" as a second
    // distinct token gives 5 * 1 * 10 = 50, together 55. The other two match "report" alone.
    EXPECT_EQ(found(search("report 2021")), (Found{"/org/team/report 2021.docx=55", "/x/report.docx=5",
                                                    "/y/report.docx=5"}));
    tag(at("/x/report.docx"), "report");
    tag(at("/y/report.docx"), "Report");  // kept as typed, matched without regard to case
    // The tag pass comes first and gives 10. For /x the file name brings the same token again, so
    // 10 + 5 = 15. For /y the tag row reads "Report", which differs by bytes from "report", so the
    // file name counts as a further distinct token: 10 + 5 * 1 * 10 = 60.
    EXPECT_EQ(found(search("report")), (Found{"/y/report.docx=60", "/x/report.docx=15",
                                              "/org/team/report 2021.docx=5"}));
}

TEST_F(SearchTest, PatternModesAndFolderWeights) {
    indexFiles({"/reports/annual.docx", "/misc/reporting.docx", "/misc/deport.docx"});
    EXPECT_EQ(found(search("report")), (Found{}));  // exact: no such token
    // "report%" matches the file name token "reporting" (weight 5) and the folder token "reports",
    // whose weight is 1.1 in the pattern modes and 1 in the exact search below.
    EXPECT_EQ(found(search("report", searchOption::prefix)), (Found{"/misc/reporting.docx=5", "/reports/annual.docx=1.1"}));
    EXPECT_EQ(found(search("port", searchOption::suffix)), (Found{"/misc/deport.docx=5"}));
    // With both bits the pattern is "%epor%", which also reaches into the middle of "deport",
    // "reporting" and "reports".
    EXPECT_EQ(found(search("epor", searchOption::prefix | searchOption::suffix)),
              (Found{"/misc/deport.docx=5", "/misc/reporting.docx=5", "/reports/annual.docx=1.1"}));
    EXPECT_EQ(found(search("reports")), (Found{"/reports/annual.docx=1"}));
}

TEST_F(SearchTest, AndModeCountsDistinctTokensOverAllTables) {
    indexFiles({"/a/alpha.docx", "/a/alpha beta.docx", "/alpha/beta.docx", "/c/gamma.docx"});
    // In AND mode the score is the number of distinct tokens matched, and a file needs as many as
    // were searched for. /alpha/beta.docx gets "beta" from its name and "alpha" from its folder,
    // so it reaches 2; /a/alpha.docx stays at 1 and is dropped.
    EXPECT_EQ(found(search("alpha beta", searchOption::andMode)), (Found{"/a/alpha beta.docx=2", "/alpha/beta.docx=2"}));
    EXPECT_EQ(found(search("alpha beta", searchOption::andMode | searchOption::noFolderNames)),
              (Found{"/a/alpha beta.docx=2"}));
    EXPECT_EQ(found(search("alp bet", searchOption::andMode | searchOption::prefix)),
              (Found{"/a/alpha beta.docx=2", "/alpha/beta.docx=2"}));
}

TEST_F(SearchTest, TagOnlyAndNoFolderBitsForSearchAndExclusion) {
    indexFiles({"/keep/plan.docx", "/drop/plan.docx", "/z/other.docx"});
    tag(at("/z/other.docx"), "plan");
    EXPECT_EQ(found(search("plan", searchOption::tagsOnly)), (Found{"/z/other.docx=10"}));
    EXPECT_EQ(found(search("plan", 0, "drop")), (Found{"/z/other.docx=10", "/keep/plan.docx=5"}));
    // The exclusion reads the same tables as the search, so without folder names "drop" no longer
    // matches anything and /drop/plan.docx stays.
    EXPECT_EQ(found(search("plan", searchOption::noFolderNames, "drop")),
              (Found{"/z/other.docx=10", "/drop/plan.docx=5", "/keep/plan.docx=5"}));
    // Tags only: neither name table is read, for the search nor for the exclusion.
    EXPECT_EQ(found(search("plan", searchOption::tagsOnly, "other")), (Found{"/z/other.docx=10"}));
    EXPECT_EQ(found(search("keep", searchOption::tagsOnly)), (Found{}));
    EXPECT_EQ(found(search("keep", searchOption::noFolderNames)), (Found{}));
    EXPECT_EQ(found(search("keep")), (Found{"/keep/plan.docx=1"}));
    // An exclusion through a tag.
    EXPECT_EQ(found(search("plan", 0, "plan")), (Found{}));
}

TEST_F(SearchTest, SearchPathsLimitsAndFilters) {
    indexFiles({"/one/memo.docx", "/two/memo.docx", "/three/memo.docx"});
    // Set after indexing: the order among equal scores follows the times the files have when the
    // search looks at them.
    setTime(at("/one/memo.docx"), 1600000000);
    setTime(at("/two/memo.docx"), 1700000000);
    setTime(at("/three/memo.docx"), 1650000000);
    const Found newestFirst = {"/two/memo.docx=5", "/three/memo.docx=5", "/one/memo.docx=5"};
    EXPECT_EQ(found(search("memo")), newestFirst);
    // An empty prefix starts every path, so this list restricts nothing, while a list without a
    // matching prefix, as below, finds nothing.
    EXPECT_EQ(found(search("memo", 0, "", Paths{{""}})), newestFirst);
    EXPECT_EQ(found(search("memo", 0, "", Paths{{"/elsewhere"}})), (Found{}));
    EXPECT_EQ(found(search("memo", 0, "", Paths{{at("/one"), at("/three")}})),
              (Found{"/three/memo.docx=5", "/one/memo.docx=5"}));
    EXPECT_EQ(found(search("memo", 0, "", std::nullopt, 0)), (Found{}));
    EXPECT_EQ(found(search("memo", 0, "", std::nullopt, 2)), (Found{"/two/memo.docx=5", "/three/memo.docx=5"}));
    // A negative limit means no cut, whereas 0 above gives an empty answer.
    EXPECT_EQ(found(search("memo", 0, "", std::nullopt, -1)), newestFirst);
    // The filter drops a hit before the cut, so the cut keeps two others.
    auto notTwo = [&](const std::string& path, const std::string&, const struct stat&, struct stat*) {
        return path != at("/two/memo.docx");
    };
    EXPECT_EQ(found(search("memo", 0, "", std::nullopt, 2, notTwo)),
              (Found{"/three/memo.docx=5", "/one/memo.docx=5"}));

    const auto hits = search("memo", 0, "", std::nullopt, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].size, 1);
    EXPECT_EQ(hits[0].lastModified, localTimeText(1700000000, 0));

    // The index still holds the row; the file drops out because lstat fails on it during the
    // search.
    fs::remove(at("/two/memo.docx"));
    EXPECT_EQ(found(search("memo")), (Found{"/three/memo.docx=5", "/one/memo.docx=5"}));
}

TEST_F(SearchTest, AHitThatBecameALinkAnswersForItsTargetAndTheFilterSeesTheLink) {
    indexFiles({"/l/memo.docx", "/d/memo.docx", "/t/target.bin"});
    const std::string target = at("/t/target.bin");
    vtest::writeFile(target, "seven b");
    setTime(target, 1700000000);
    // The files are swapped for links without indexing again, so the search meets links where the
    // index recorded plain files.
    fs::remove(at("/l/memo.docx"));
    fs::create_symlink(target, at("/l/memo.docx"));
    fs::remove(at("/d/memo.docx"));
    fs::create_symlink(at("/t/none"), at("/d/memo.docx"));  // leads nowhere: gone
    std::vector<bool> links;
    const auto hits = search("memo", 0, "", std::nullopt, 100,
                            [&](const std::string& path, const std::string&, const struct stat& own, struct stat* led) {
                                // Needs no lock: helpers only look at the entries, and the filter
                                // is called from the searching thread afterwards.
                                links.push_back(S_ISLNK(own.st_mode));
                                // For a link, led is not null and the filter must fill it with the
                                // target's status, from which the hit takes its size and time.
                                // Returning false drops the hit.
                                return led == nullptr || ::stat(path.c_str(), led) == 0;
                            });
    ASSERT_EQ(found(hits), (Found{"/l/memo.docx=5"}));
    EXPECT_EQ(hits[0].size, 7);
    EXPECT_EQ(hits[0].lastModified, localTimeText(1700000000, 0));
    // Both links are the filter's to look through; the one that leads nowhere is dropped there.
    EXPECT_EQ(links, (std::vector<bool>{true, true}));
}

TEST_F(SearchTest, FilesAreLookedAtOnlyUntilTheAnswerIsFull) {
    indexFiles({"/s/memo.docx", "/s/memo 2.docx", "/t/memo.docx", "/u/memo.docx", "/v/memo.docx", "/w/memo.docx"});
    tag(at("/s/memo.docx"), "memo");     // 10, then 5 more for the same token
    tag(at("/s/memo 2.docx"), "memo");
    // /w keeps the older time from indexFiles, which makes it the last of the files scored 5.
    setTime(at("/t/memo.docx"), 1600000300);
    setTime(at("/u/memo.docx"), 1600000200);
    setTime(at("/v/memo.docx"), 1600000100);
    std::vector<std::string> asked;
    auto notU = [&](const std::string& path, const std::string&, const struct stat&, struct stat*) {
        asked.push_back(path.substr(root().size()));
        return path != at("/u/memo.docx");
    };
    // The two tagged files, then the newest of those scored 5 until three
    // are kept; the files of the lowest score kept are all read for their
    // time, but only the newest are put to the filter.
    EXPECT_EQ(found(search("memo", 0, "", std::nullopt, 4, notU)),
              (Found{"/s/memo 2.docx=15", "/s/memo.docx=15", "/t/memo.docx=5", "/v/memo.docx=5"}));
    // With equal times "memo 2.docx" precedes "memo.docx", as a space sorts before a dot. /u is
    // asked about and refused, /v fills the fourth place, and so /w is never put to the filter.
    EXPECT_EQ(asked, (std::vector<std::string>{"/s/memo 2.docx", "/s/memo.docx", "/t/memo.docx", "/u/memo.docx",
                                               "/v/memo.docx"}));
}

TEST_F(SearchTest, ManyHitsAreLookedAtTogetherAndAnswerAsOneByOne) {
    // Enough hits of one score for every helper to look at some, in folders
    // of their own, some gone since they were indexed.
    constexpr int files = 150;
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) names.push_back(fmt::format("/f{}/memo {}.docx", i % 13, i));
    indexFiles(names);
    Found want;
    std::vector<std::pair<time_t, std::string>> kept;
    for (int i = 0; i < files; ++i) {
        if (i % 11 == 4) {
            fs::remove(at(names[i]));
            continue;
        }
        // 37 and 150 share no factor, so i * 37 % 150 takes each value from 0 to 149 once. Without
        // ties, time alone settles the order.
        const time_t when = 1600000000 + (i * 37) % files;  // every time once
        setTime(at(names[i]), when);
        kept.emplace_back(when, names[i]);
    }
    // Sorting through reverse iterators puts the newest first. 14 of the 150 files are gone, which
    // leaves 136 for the 60 places.
    std::sort(kept.rbegin(), kept.rend());
    for (size_t i = 0; i < 60; ++i) want.push_back(kept[i].second + "=5");
    for (const bool helpers : {true, false}) {
        vesk::Helpers::get().enabled = helpers;
        const auto hits = search("memo", 0, "", std::nullopt, 60);
        EXPECT_EQ(found(hits), want) << "helpers " << helpers;
        for (const SearchResultFile& h : hits) EXPECT_EQ(h.size, 1);
    }
    // The switch belongs to one object shared by the whole process, so it's turned back on for the
    // tests that follow.
    vesk::Helpers::get().enabled = true;
}

TEST_F(SearchTest, ATextWithoutTokensFindsNothingQuietly) {
    indexFiles({"/q/the.docx"});
    vtest::OutputTap tap;
    // Without tokens the search returns before it builds a statement, whose condition would
    // otherwise be an empty "in ()".
    EXPECT_EQ(found(search("-_-")), (Found{}));
    EXPECT_EQ(found(search("the")), (Found{}));  // only a stop word
    EXPECT_EQ(tap.text().find("Can't access"), std::string::npos) << tap.text();
}

TEST_F(SearchTest, AFailedTableLogsAndTheOtherPassesGoOn) {
    indexFiles({"/f/fail.docx"});
    // The combined statement names the dropped table and fails as a whole, so the search starts
    // over with one statement per table.
    ASSERT_FALSE(common.db.Exec("drop table indexing_tag_token").err);
    vtest::OutputTap tap;
    // Only the tag pass fails and logs; the file name pass still gives its 5.
    EXPECT_EQ(found(search("fail")), (Found{"/f/fail.docx=5"}));
    EXPECT_NE(tap.text().find("Can't access indexing_tag_token or indexing_file_master. "), std::string::npos);
}

}  // namespace
}  // namespace vorn
