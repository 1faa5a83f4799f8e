/*
 * Runs the offline conversion tool on real files in temporary folders and checks both what ends up
 * on disk and what is printed. An encryptionOn object comes first in a test, because the tool and
 * the checks both read the shared container in the global `common`. The tests that convert files
 * then build a tree of plain files, pass arguments through crypto(), and compare the names now in
 * container form and the captured lines with what is expected. Since `common` is changed for the
 * length of a test, these tests can't share a process in parallel.
 */
#include "vornserver/crypto/cmdCrypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "testing/tempdir.h"
#include "vesk/files/files.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/crypto_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using cryptotest::encryptionOn;

// Needs a live encryptionOn: the shared container is dereferenced without a null check.
bool sealedFile(const fs::path& file) { return common.encryptFile.load()->IsEncryptedFile(file.string()); }

// A tree with plain files: top-level a.doc, b.txt, c.doc; sub/d.doc, sub/e.txt;
// x.doc/f.txt (a folder whose name matches *.doc).
struct tree {
    vtest::TempDir dir;
    // Relative name to plain text. The map's sorted order is also the order of sealedNames(), so
    // expected lists must be written sorted.
    std::map<std::string, std::string> content;

    tree() {
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / "x.doc");
        for (const char* name : {"a.doc", "b.txt", "c.doc", "sub/d.doc", "sub/e.txt", "x.doc/f.txt"}) {
            // The text differs from file to file, so content that landed under the wrong name
            // fails the comparison.
            content[name] = std::string("content of ") + name;
            vtest::writeFile(dir / name, content[name]);
        }
    }

    // Goes through the names in `content`, not through the folder: links, outputs and leftovers
    // that a test adds later don't show up here and need their own check.
    std::vector<std::string> sealedNames() const {
        std::vector<std::string> out;
        for (const auto& [name, text] : content) {
            if (sealedFile(dir / name)) out.push_back(name);
        }
        return out;
    }
};

// Outcome of one tool run: its error, and its printed lines with the level and time prefix cut
// off.
struct run {
    vesk::Error err;
    std::vector<std::string> lines;
};

// Takes the arguments by value because the program name is put in front of them. Without -decrypt
// the run encrypts.
run crypto(std::vector<std::string> args) {
    args.insert(args.begin(), "vornserver");
    const vesk::CmdLine line = vesk::NewCmdLine(args, "-");
    cmdCrypto tool;
    // The capture has to start before the tool prints and be collected before returning, as gtest
    // allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    run out;
    out.err = line.ExistsArg("-decrypt") ? tool.decryptFiles(line) : tool.encryptFiles(line);
    out.lines = cryptotest::logLines(testing::internal::GetCapturedStdout());
    return out;
}

TEST(CmdCrypto, FoldersWithAndWithoutRecursion) {
    encryptionOn on;
    using names = std::vector<std::string>;
    struct Case {
        std::string target;  // relative to the tree
        bool recursive;
        names want;
    };
    const Case cases[] = {
        {"", false, {"a.doc", "b.txt", "c.doc"}},
        {"", true, {"a.doc", "b.txt", "c.doc", "sub/d.doc", "sub/e.txt", "x.doc/f.txt"}},
        {"/*.doc", false, {"a.doc", "c.doc"}},
        {"/*.doc", true, {"a.doc", "c.doc", "sub/d.doc"}},
        {"/[ab]*", false, {"a.doc", "b.txt"}},
        {"/[", true, {}},  // a malformed pattern matches nothing
    };
    for (const Case& c : cases) {
        // A fresh tree for each case, so files sealed by the case before can't count for this one.
        tree t;
        std::vector<std::string> args = {"-encrypt", t.dir.str() + c.target};
        if (c.recursive) args.push_back("-R");
        const run r = crypto(args);
        EXPECT_FALSE(r.err) << c.target << ": " << r.err.text();
        EXPECT_EQ(t.sealedNames(), c.want) << c.target << " " << c.recursive;
        EXPECT_TRUE(cryptotest::logged(r.lines, "Encrypting files...")) << c.target;
        for (const std::string& name : c.want) {
            EXPECT_TRUE(cryptotest::logged(r.lines, "The file '" + (t.dir / name).string() + "' has been encrypted"));
        }

        // And back: decrypting the same target restores every file.
        args[0] = "-decrypt";
        // The target and -R are kept from the encrypting run, so the same set of files is visited.
        const run back = crypto(args);
        EXPECT_FALSE(back.err) << back.err.text();
        EXPECT_TRUE(t.sealedNames().empty());
        for (const auto& [name, text] : t.content) EXPECT_EQ(vtest::readFile(t.dir / name), text) << name;
    }
}

// A folder run skips a link with a line and goes on with the files after
// it. What a killed earlier run left goes first, whatever its age, known by
// its record; a file merely named like a temporary one is never converted
// and never removed.
TEST(CmdCrypto, FolderRunsSkipLinksAndClearLeftCopies) {
    encryptionOn on;
    tree t;
    vtest::TempDir outside;
    vtest::writeFile(outside / "o.doc", "outside");
    // The name matches *.doc and sorts ahead of a.doc; its target lies in another folder, where a
    // followed link would show as changed content.
    fs::create_symlink(outside / "o.doc", t.dir / "0link.doc");
    const std::string uuid = "12345678-1234-1234-1234-123456789abc";
    const std::string ours = std::string(vesk::files::TemporarySiblingPrefix) + uuid;
    // Two of these have exactly the prefix and form of a real leftover and differ from it just in
    // having no record.
    const std::vector<fs::path> named = {t.dir / (".convert-" + uuid), t.dir / ours, t.dir / "sub" / ours,
                                         t.dir / "sub" / ("..convert-" + uuid + ".tmp1765000000000000000")};
    for (const fs::path& p : named) vtest::writeFile(p, "a user's");
    // The partial plain copy a killed -decrypt left a second ago, and its record.
    auto records = temporaryRecordsFolder();
    ASSERT_FALSE(records.err) << records.err.text();
    // A record is a folder holding a "lock" file and a file named like the leftover copy, whose
    // content is that copy's full path. Nothing holds a lock here, as after a process that has
    // died.
    const fs::path killed = fs::path(records.value) / "1-killed";
    const std::string leftName = std::string(vesk::files::TemporarySiblingPrefix) + "aaaaaaaa-1234-1234-1234-123456789abc";
    fs::create_directories(killed);
    vtest::writeFile(killed / "lock", "");
    vtest::writeFile(killed / leftName, (t.dir / "sub" / leftName).string());
    vtest::writeFile(t.dir / "sub" / leftName, "half of the plain text");

    // The leftover lies in "sub", which this run without -R doesn't convert, so its removal has to
    // come from the path in the record and not from the walk.
    const run r = crypto({"-encrypt", t.dir.str() + "/*.doc"});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(t.sealedNames(), (std::vector<std::string>{"a.doc", "c.doc"}));
    EXPECT_TRUE(cryptotest::logged(r.lines, "The link '" + (t.dir / "0link.doc").string() + "' has been skipped"));
    // The count is 1: the four lookalikes in `named` are not part of it.
    EXPECT_TRUE(cryptotest::logged(r.lines, "Removed 1 unfinished temporary files left by an earlier run"));
    EXPECT_EQ(vtest::readFile(outside / "o.doc"), "outside");
    EXPECT_FALSE(fs::exists(t.dir / "sub" / leftName));
    EXPECT_FALSE(fs::exists(killed));
    for (const fs::path& p : named) EXPECT_EQ(vtest::readFile(p), "a user's") << p;
}

TEST(CmdCrypto, SecondRunConvertsNothing) {
    encryptionOn on;
    tree t;
    ASSERT_FALSE(crypto({"-encrypt", t.dir.str()}).err);
    std::map<std::string, std::string> stored;
    // Bytes as they are on disk after the first run, containers at the top and plain text below. A
    // file wrapped a second time would differ from them.
    for (const auto& [name, text] : t.content) stored[name] = vtest::readFile(t.dir / name);

    const run again = crypto({"-encrypt", t.dir.str()});
    EXPECT_FALSE(again.err);
    for (const char* name : {"a.doc", "b.txt", "c.doc"}) {
        EXPECT_TRUE(cryptotest::logged(
            again.lines, "The file '" + (t.dir / name).string() + "' no need to encrypt but already encrypted"));
    }
    for (const auto& [name, text] : t.content) EXPECT_EQ(vtest::readFile(t.dir / name), stored[name]) << name;

    // sub/e.txt is still plain because the runs above had no -R. Decrypting it is reported and is
    // not an error.
    const run plainAgain = crypto({"-decrypt", (t.dir / "sub" / "e.txt").string()});
    EXPECT_FALSE(plainAgain.err);
    EXPECT_TRUE(cryptotest::logged(plainAgain.lines, "Decrypting a file..."));
    EXPECT_TRUE(cryptotest::logged(plainAgain.lines,
                                   "The file '" + (t.dir / "sub" / "e.txt").string() + "' no need to decrypt"));
}

TEST(CmdCrypto, OneFileInPlace) {
    encryptionOn on;
    tree t;
    // With a single file as target, -R changes nothing: the neighbours of b.txt stay plain.
    const run r = crypto({"-encrypt", (t.dir / "b.txt").string(), "-R"});
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(cryptotest::logged(r.lines, "Encrypting a file..."));
    EXPECT_EQ(t.sealedNames(), std::vector<std::string>{"b.txt"});
}

TEST(CmdCrypto, OutputFileForms) {
    encryptionOn on;
    tree t;
    const std::string a = (t.dir / "a.doc").string(), out = (t.dir / "out.bin").string();

    // -decrypt -o of a plain file writes nothing.
    run r = crypto({"-decrypt", a, "-o", out});
    // A source already in the wanted form counts as success, so the printed line and the absent
    // output are what tell this case apart.
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(cryptotest::logged(r.lines, "Decrypt from '" + a + "' to '" + out + "'"));
    EXPECT_TRUE(cryptotest::logged(r.lines, "The source file is not a encrypted file"));
    EXPECT_FALSE(fs::exists(out));

    // -encrypt -o -R converts the one file into the output and nothing else.
    r = crypto({"-encrypt", a, "-o", out, "-R"});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(cryptotest::logged(r.lines, "Encrypt from '" + a + "' to '" + out + "'"));
    EXPECT_TRUE(sealedFile(out));
    // With -o the source keeps its plain form, unlike the conversion in place.
    EXPECT_TRUE(t.sealedNames().empty());

    // A container as source of -encrypt -o is left alone.
    r = crypto({"-encrypt", out, "-o", (t.dir / "twice").string()});
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(cryptotest::logged(r.lines, "The source file is a encrypted file already"));
    EXPECT_FALSE(fs::exists(t.dir / "twice"));

    // And back into a new plain file.
    r = crypto({"-decrypt", out, "-o", (t.dir / "back").string()});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(vtest::readFile(t.dir / "back"), t.content["a.doc"]);

    // The output naming the source itself is refused; the source stays whole.
    for (const std::string& self : {a, (t.dir / "sub" / ".." / "a.doc").string()}) {
        // The second spelling, sub/../a.doc, differs as text but names the same file, so comparing
        // the strings alone would not refuse it.
        r = crypto({"-encrypt", a, "-o", self});
        EXPECT_TRUE(r.err) << self;
        EXPECT_EQ(vtest::readFile(a), t.content["a.doc"]);
    }
    r = crypto({"-decrypt", out, "-o", out});
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(sealedFile(out));
}

TEST(CmdCrypto, RefusalsAndListingErrors) {
    encryptionOn on;
    tree t;
    // Switched off after encryptionOn has switched it on, and back on below for the remaining
    // checks.
    common.VornServerInfo.ServersideEncryption.UseServersideEncryption = false;
    for (const char* action : {"-encrypt", "-decrypt"}) {
        const run r = crypto({action, t.dir.str()});
        EXPECT_EQ(r.err.text(), "The server doesn't running with a server side encryption mode.");
    }
    common.VornServerInfo.ServersideEncryption.UseServersideEncryption = true;

    run r = crypto({"-encrypt", "no-such-name"});
    // rfind with position 0 tests for a prefix, since the system's reason follows. A name without
    // a slash has an empty folder part, hence the ''.
    EXPECT_EQ(r.err.text().rfind("Can't read directory '' for cmdCrypto.encryptFolder. ", 0), 0u) << r.err.text();
    r = crypto({"-decrypt", (t.dir / "missing" / "*.doc").string()});
    EXPECT_EQ(r.err.text().rfind("Can't read directory '" + (t.dir / "missing").string() +
                                     "/' for cmdCrypto.decryptFolder. ",
                                 0),
              0u)
        << r.err.text();

    // A link in the folder is not replaced by a file, nor does it end the
    // walk: it is skipped with a line and the files after it are converted.
    fs::create_symlink(t.dir / "c.doc", t.dir / "ab.link");
    r = crypto({"-encrypt", t.dir.str()});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(cryptotest::logged(r.lines, "The link '" + (t.dir / "ab.link").string() + "' has been skipped"));
    // is_symlink looks at the entry itself, so a regular file put in the link's place would fail
    // here even with the right content.
    EXPECT_TRUE(fs::is_symlink(t.dir / "ab.link"));
    EXPECT_EQ(t.sealedNames(), (std::vector<std::string>{"a.doc", "b.txt", "c.doc"}));
}

TEST(CmdCrypto, NewCmdCryptoBuildsTheContainer) {
    encryptionOn on("SEED");
    // Drops the container encryptionOn has built, so the one found below must come from
    // newCmdCrypto(). The destructor of `on` puts the earlier one back.
    common.encryptFile.store(nullptr);
    const cmdCrypto tool = newCmdCrypto();
    EXPECT_FALSE(tool.recursive);
    // Ends the test on a null container, before the next line dereferences it.
    ASSERT_TRUE(common.encryptFile.load());
    EXPECT_EQ(common.encryptFile.load()->BlockSize(), 32);
}

}  // namespace
}  // namespace vorn
