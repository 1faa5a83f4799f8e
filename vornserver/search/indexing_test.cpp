// Indexing files and folder trees on a temporary storage root, and the pruning
// of vanished and trashed files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/outputTap.h"
#include "testing/pauseClock.h"
#include "testing/tempdir.h"
#include "vornserver/search/search_testing.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Tokens = std::map<std::string, int64_t>;

// Runs the indexing on real files below a temporary storage root and compares the table rows, log
// messages and pauses with what the tree should give. The accepted extensions start empty and grow
// only through indexing(), so the tests make a full run, sometimes on a folder that does not
// exist, before they expect fileIndexing to take a file. Rows of the master, token and tag tables
// are tied together by the hash of the path, which the tests use to look up or plant rows for one
// file.
const char* const fileNames = "indexing_filename_token";
const char* const folderNames = "indexing_foldername_token";

TEST_F(SearchIndexTest, AFullRunIndexesNamesAndFoldersBelowTheRoot) {
    const std::string report = file("/report.final.docx");
    const std::string top = file("/top.TXT");
    const std::string team = file("/org/team/plan.docx");
    const std::string data = file("/data/data/sheet.xlsx");
    const std::string profile = file("/.profile");
    const std::string trashed = file("/my.trashcan/kept.docx");
    const std::string other = file("/org/notes.md");
    // Of the seven files five are taken. notes.md has no accepted extension, and "my.trashcan"
    // holds the text ".trash", which shuts a path out wherever it stands, even inside a longer
    // folder name.
    index->indexing(root(), {"DOCX", "txt", "xlsx", "profile"});

    auto [rows, err] = common.db.Query("select path, filename, ext from indexing_file_master where filehash = ?",
                                       hashOf(report));
    ASSERT_FALSE(err);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.String("path"), report);
    EXPECT_EQ(rows.String("filename"), "report.final.docx");
    EXPECT_EQ(rows.String("ext"), "docx");
    // The tokens come from the name without its last extension: "report.final" is split at the
    // dot, and "docx" is no token.
    EXPECT_EQ(tokensOf(fileNames, report), (Tokens{{"report", 1}, {"final", 1}}));
    // A file directly in the root has no folder text, since the root's own path is cut off before
    // the tokeniser sees it.
    EXPECT_EQ(tokensOf(folderNames, report), Tokens{});

    EXPECT_TRUE(indexed(top));  // the extension is compared lower-cased
    EXPECT_EQ(tokensOf(folderNames, top), Tokens{});
    EXPECT_EQ(tokensOf(folderNames, team), (Tokens{{"org", 1}, {"team", 1}}));
    EXPECT_EQ(tokensOf(folderNames, data), (Tokens{{"data", 2}}));
    // order_hits is hits / 1000 in whole numbers, so the 2 hits of "data" give 0.
    EXPECT_EQ(count("select count(*) from indexing_foldername_token where token = 'data' and order_hits = 0"), 1);
    EXPECT_TRUE(indexed(profile));
    // The whole of ".profile" after the dot counts as the extension, which leaves no name to take
    // tokens from. The file has a master row all the same.
    EXPECT_EQ(tokensOf(fileNames, profile), Tokens{});
    EXPECT_EQ(count("select count(*) from indexing_file_master where ext = 'profile' and filename = '.profile'"), 1);
    EXPECT_FALSE(indexed(trashed));
    EXPECT_FALSE(indexed(other));
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 5);
    EXPECT_EQ(index->extensions(), (std::set<std::string>{"docx", "txt", "xlsx", "profile"}));
}

TEST_F(SearchIndexTest, OneFileAtATime) {
    const std::string doc = file("/a/one.docx");
    const std::string odd = file("/a/two.xyz");
    // Before any full run no extension is accepted.
    index->fileIndexing(doc);
    EXPECT_FALSE(indexed(doc));
    // The extensions are added before the walk starts, so this run accepts "docx" although its
    // folder cannot be read.
    index->indexing(at("/nothing"), {"docx"});
    EXPECT_FALSE(indexed(doc));  // the walk of a missing folder indexes nothing

    index->fileIndexing(doc);
    EXPECT_TRUE(indexed(doc));
    // Taking the token rows away makes a second indexing visible: it stops at the master row it
    // finds, so the tokens must stay gone.
    ASSERT_FALSE(common.db.Exec("delete from indexing_filename_token where filehash = ?", hashOf(doc)).err);
    index->fileIndexing(doc);  // indexed already: nothing changes
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 1);
    EXPECT_EQ(tokensOf(fileNames, doc), Tokens{});

    index->fileIndexing(odd);
    EXPECT_FALSE(indexed(odd));
    // With AllFiles on the extension is not looked at; the checks for the storage root and the
    // trash still apply.
    common.VornServerInfo.IndexingInfo.AllFiles = true;
    index->fileIndexing(odd);
    EXPECT_TRUE(indexed(odd));

    // Outside the storage root, by whole path elements.
    vtest::TempDir outside;
    vtest::writeFile(outside / "out.docx", "x");
    // The root's path with "0" added begins with the same text as the root but is a sibling
    // folder. A plain comparison of prefixes would let near.docx in.
    fs::create_directories(root() + "0");
    vtest::writeFile(root() + "0/near.docx", "x");
    index->fileIndexing((outside / "out.docx").string());
    index->fileIndexing(root() + "0/near.docx");
    index->fileIndexing(root());
    // The two rows are one.docx and two.xyz; the root itself is refused as well.
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 2);
    fs::remove_all(root() + "0");
}

// The limit is 80 bytes inclusive. A longer token is logged and skipped, while the file keeps its
// master row and its other tokens.
TEST_F(SearchIndexTest, TokensLongerThanEightyBytesAreLeftOut) {
    const std::string name80(80, 'k');
    const std::string name81(81, 'l');
    const std::string f80 = file("/" + name80 + ".docx");
    const std::string f81 = file("/" + name81 + ".docx");
    vtest::OutputTap tap;
    index->indexing(root(), {"docx"});
    EXPECT_EQ(tokensOf(fileNames, f80), (Tokens{{name80, 1}}));
    EXPECT_TRUE(indexed(f81));
    EXPECT_EQ(tokensOf(fileNames, f81), Tokens{});
    EXPECT_NE(tap.text().find("includes a token '" + name81 + "' which is too long"), std::string::npos);
}

// What a full run leaves behind: the rows of the three tables, the messages of
// the files in order, and the number of files at each pause of the walk.
struct runOutcome {
    std::vector<std::string> masters, folders, names, messages;
    std::vector<int64_t> filesAtPauses;
};

// The first column of each row as text. A failed query is reported by EXPECT, because ASSERT can't
// be used in a function that returns a value.
std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto [rows, err] = common.db.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    while (rows.Next()) out.push_back(rows.StringAt(0));
    return out;
}

// The messages of indexing in the order logged, without the time and level.
std::vector<std::string> indexingMessages(const std::string& output) {
    std::vector<std::string> out;
    size_t from = 0;
    // Only lines ended by a newline are taken; text after the last newline is left out.
    for (size_t nl; (nl = output.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = output.substr(from, nl - from);
        // Each line is cut where the message begins, which drops the time and level that would
        // differ between two runs. Pruning messages match none of these starts.
        for (const char* start : {"Indexing a file", "The '", "Can't indexing", "Try to indexing"}) {
            if (const size_t at = line.find(start); at != std::string::npos) {
                out.push_back(line.substr(at));
                break;
            }
        }
    }
    return out;
}

TEST_F(SearchIndexTest, FoldersWrittenAtOnceHoldWhatFileByFileWrites) {
    // Names the tables refuse or hold equal, a hash shared by two names, a
    // token over the limit, folders of more files than a pause's worth with
    // folders among them, and a file indexed before the run.
    const std::string long81(81, 'l');
    std::vector<std::string> files = {
        "/a/report final.docx", "/a/xab.docx", "/a/xbA.docx", "/a/" + long81 + " short.docx",
        "/a/" + std::string(80, 'k') + ".docx", "/caf\xc3\xa9 cafe/menu.docx", "/e/smile \xf0\x9f\x98\x80.docx",
        "/a/other.txt", "/a/.trash/gone.docx", "/pre/old.docx", "/mix/a.docx", "/mix/m/inner.docx", "/mix/z.docx",
        "/data/data/sheet.docx"};
    // These 230 files and the five folders below make 235 entries in one folder, so its walk
    // pauses at the 100th and the 200th. Each subfolder also forces the waiting files to be
    // written before its own walk starts.
    for (int i = 0; i < 230; ++i) files.push_back(fmt::format("/many/f{:03}.docx", i));
    for (int i = 0; i < 5; ++i) files.push_back(fmt::format("/many/f{:03}/in.docx", i * 40));
    for (const std::string& f : files) file(f);
    // The expected counts below rest on this clash of hashes, so the test stops here if the two
    // names no longer share one.
    ASSERT_EQ(hashOf(at("/a/xab.docx")), hashOf(at("/a/xbA.docx")));
    // A walk of a missing folder indexes nothing but makes "docx" accepted, which the single
    // fileIndexing in each run needs.
    index->indexing(at("/none"), {"docx"});

    const auto run = [&](bool atOnce) {
        // Both runs must start from empty tables; otherwise the second would find each file known
        // and write and log nothing.
        index->reset();
        // Indexed before the output is tapped, so old.docx has a row in both runs but no message.
        index->fileIndexing(at("/pre/old.docx"));
        index->writeFoldersAtOnce(atOnce);
        auto clock = std::make_shared<vtest::PauseRecorder>();
        vesk::ScopedClock use(clock);
        runOutcome o;
        // The count at each pause shows whether the waiting files were written before the walk
        // slept, and not only by its end.
        clock->onPause([&](size_t) { o.filesAtPauses.push_back(count("select count(*) from indexing_file_master")); });
        vtest::OutputTap tap;
        index->indexing(root(), {"docx"});
        o.messages = indexingMessages(tap.text());
        o.masters = column("select concat_ws('|', filehash, path, filename, ext) from indexing_file_master "
                           "order by filehash");
        // Tokens are ordered by their bytes, since the table's own comparison holds some different
        // tokens equal and would leave their order open.
        for (auto [table, rows] : {std::pair{folderNames, &o.folders}, std::pair{fileNames, &o.names}}) {
            *rows = column(std::string("select concat_ws('|', token, filehash, hits, order_hits) from ") + table +
                           " order by filehash, cast(token as binary)");
        }
        return o;
    };
    const runOutcome oneByOne = run(false);
    const runOutcome atOnce = run(true);

    EXPECT_EQ(atOnce.masters, oneByOne.masters);
    EXPECT_EQ(atOnce.folders, oneByOne.folders);
    EXPECT_EQ(atOnce.names, oneByOne.names);
    // A folder whose transaction fails is written again file by file, so the refusals and their
    // order must match the other run.
    EXPECT_EQ(atOnce.messages, oneByOne.messages);
    EXPECT_EQ(atOnce.filesAtPauses, oneByOne.filesAtPauses);
    // The cases were met: one of the two names of one hash, the refused name,
    // the token over the limit, the token held equal to another.
    EXPECT_EQ(oneByOne.masters.size(), files.size() - 4);
    const auto said = [&](const std::string& what) {
        return std::count_if(oneByOne.messages.begin(), oneByOne.messages.end(),
                             [&](const std::string& m) { return m.find(what) != std::string::npos; });
    };
    EXPECT_EQ(said("includes a token '" + long81 + "' which is too long"), 1);
    EXPECT_EQ(said("Can't indexing the file '" + at("/e/smile \xf0\x9f\x98\x80.docx") + "'"), 1);
    // "cafe" sorts before "café" by bytes and goes in first; the table then refuses the second as
    // a duplicate. Only that token is lost, not the file.
    EXPECT_EQ(said("include a token 'caf\xc3\xa9' multiple times"), 1) << ::testing::PrintToString(oneByOne.messages);
    // One fewer than the rows, because old.docx was indexed before the tap.
    EXPECT_EQ(said("has been completed"), static_cast<long>(files.size()) - 5);
    // Only the folder "many" reaches 100 entries, as each folder counts its own. The pruning adds
    // no pause, having just the one row of old.docx to read.
    EXPECT_EQ(oneByOne.filesAtPauses.size(), 2u);
}

TEST_F(SearchIndexTest, WalksNeverFollowLinks) {
    const std::string inside = file("/docs/in.docx");
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.docx", "x");
    // The link's target is the beginning of the link's own path, which is what the walk reports as
    // recursive.
    fs::create_symlink(root(), at("/docs/up"));                 // an ancestor, by its absolute path
    fs::create_symlink(outside.path(), at("/docs/away"));       // a folder outside the storage
    // "." is not the beginning of a full path, so this link is skipped without that message.
    fs::create_symlink(".", at("/docs/loop"));                  // a relative loop
    fs::create_symlink(inside, at("/docs/alias.docx"));         // a file
    vtest::OutputTap tap;
    index->indexing(root(), {"docx"});
    EXPECT_NE(tap.text().find("Try to indexing a symbolic '" + at("/docs/up") +
                              "' but this is a recursive link so we just ignore it"),
              std::string::npos)
        << tap.text();
    EXPECT_TRUE(indexed(inside));
    // The link to a regular file is passed over too, so in.docx is indexed under its own path
    // alone.
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 1);
}

TEST_F(SearchIndexTest, PruningDropsOnlyWhatVanishedOrLiesInTheTrash) {
    const std::string gone = file("/p/gone.docx");
    const std::string kept = file("/p/kept.docx");
    index->indexing(root(), {"docx"});
    tag(gone, "old");
    tag(kept, "new");
    // The file goes from the disk only; its rows stay until checkMissingFiles finds that stat
    // fails on the stored path.
    fs::remove(gone);
    vtest::OutputTap tap;
    index->checkMissingFiles();
    EXPECT_FALSE(indexed(gone));
    EXPECT_EQ(tokensOf(fileNames, gone), Tokens{});
    EXPECT_EQ(tokensOf(folderNames, gone), Tokens{});
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 'old'"), 0);
    EXPECT_TRUE(indexed(kept));
    EXPECT_EQ(tokensOf(fileNames, kept), (Tokens{{"kept", 1}}));
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 'new'"), 1);
    EXPECT_NE(tap.text().find("Found the missing file '" + gone + "' in the indexing"), std::string::npos);
    EXPECT_NE(tap.text().find(fmt::format("Removing the missing file which has hash '{}' from the indexing. "
                                          "Progressing(1/1)",
                                          hashOf(gone))),
              std::string::npos)
        << tap.text();

    // Rows of a trashed path (left from before, or written by another server).
    const std::string trashed = root() + "/.trash/u/old.docx";
    // The rows are planted by hand because indexing refuses such a path. No file is needed:
    // removeTrash goes by the stored path and never looks at the disk.
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, 'old.docx', "
                           "'docx')",
                           hashOf(trashed), trashed)
                     .err);
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_filename_token(token, filehash, hits, order_hits) values('old', ?, "
                           "1, 0)",
                           hashOf(trashed))
                     .err);
    tag(trashed, "t");
    index->removeTrash();
    EXPECT_FALSE(indexed(trashed));
    EXPECT_EQ(count("select count(*) from indexing_filename_token where token = 'old'"), 0);
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 't'"), 0);
    EXPECT_TRUE(indexed(kept));
    EXPECT_NE(tap.text().find(fmt::format("Removing the file has hash '{}' from the indexing. Progressing(1/1)",
                                          hashOf(trashed))),
              std::string::npos);
}

TEST_F(SearchIndexTest, ResetKeepsTagsAndStopWords) {
    const std::string doc = file("/r/doc.docx");
    index->indexing(root(), {"docx"});
    tag(doc, "keep");
    index->reset();
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 0);
    EXPECT_EQ(count("select count(*) from indexing_filename_token"), 0);
    EXPECT_EQ(count("select count(*) from indexing_foldername_token"), 0);
    // The tag row outlives its master row. It is keyed by the path's hash, so it belongs to the
    // file again once a later run indexes the same path.
    EXPECT_EQ(count("select count(*) from indexing_tag_token"), 1);
    EXPECT_EQ(count("select count(*) from indexing_stop_words"), 94);
}

TEST_F(SearchIndexTest, RenamesAndCopiesAreIndexedInRealTimeOnly) {
    // Run before the files exist, this only makes "docx" accepted, so neither file has a row when
    // the renames are tried.
    index->indexing(root(), {"docx"});
    const std::string source = file("/m/source.docx");
    const std::string moved = file("/m/moved.docx");
    // Both files are really on the disk and only the index is told of a rename. With
    // RealtimeUpdate off it must do nothing.
    index->renameFile(source, moved);
    EXPECT_FALSE(indexed(moved));
    common.VornServerInfo.IndexingInfo.RealtimeUpdate = true;
    index->renameFile(source, moved);
    EXPECT_TRUE(indexed(moved));
    EXPECT_FALSE(indexed(source));

    // A file operation feeds the index in `common`: the files of a copied folder.
    common.search = index;
    // The copy is given no index; it reaches the one set in `common.search` just above, while
    // RealtimeUpdate is still on.
    ASSERT_TRUE(copyFile(at("/m"), at("/copied"), nullptr));
    EXPECT_TRUE(indexed(at("/copied/source.docx")));
    EXPECT_TRUE(indexed(at("/copied/moved.docx")));
}

}  // namespace
}  // namespace vorn
