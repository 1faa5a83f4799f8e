/*
 * Exercises direct uploads (DUF1 to DUF3) and direct downloads (DDF1 to DDF3) at two levels. The
 * DirectTest cases run the transaction classes in process against session objects and look into
 * the session's slots, the global settings and the files on disk. The DirectTransferOnTheServer
 * cases start the real program and see just the wire replies, the storage folder and the log. Both
 * follow the same order: the first request fills a slot, the second moves chunks at explicit
 * offsets, and the third commits or closes and empties the slot.
 */
#include "vornserver/transfer/directTransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/metaTest.h"
#include "testing/realServer.h"
#include "testing/serverTr.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/files/files.h"
#include "vornserver/background/fileSearch_testing.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/transfer/trCreateDirectUploadFile.h"
#include "vornserver/transfer/trFinishDirectDownloadFile.h"
#include "vornserver/transfer/trFinishDirectUploadFile.h"
#include "vornserver/transfer/trOpenDirectDownloadFile.h"
#include "vornserver/transfer/trReadDirectDownloadFile.h"
#include "vornserver/transfer/trWriteDirectUploadFile.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Each request helper returns the finished transaction, so a case can read its reply fields. `s`
// acts as user u1 and `other` as u2. Client paths such as /meta/a.txt become stored paths through
// full(), which is the form the slots keep.
class DirectTest : public vtest::MetaTest {
protected:
    void TearDown() override {
        // `common` outlives the case, so a recorder left in it would go on receiving the files
        // that later cases index.
        common.search = nullptr;
        MetaTest::TearDown();
    }

    // Each request goes through the variables in wire order, as the handler
    // drives it; `answers` is what process must return (false: no reply).
    template <class T>
    std::unique_ptr<T> drive(session& who, const std::string& code, std::initializer_list<vtest::reqValue> values,
                             bool answers = true) {
        // The expectation is non-fatal, so the caller gets the transaction even when the return
        // value differs from `answers`, and can still show the reply's text.
        auto t = std::make_unique<T>();
        EXPECT_EQ(vtest::runTr(*t, who, code, values), answers) << code;
        return t;
    }
    // Cases that are not about sizes leave 0 declared and still finish after writing bytes, so a
    // size is needed just where the quota or the completeness check matters.
    auto create(session& who, const std::string& path, int64_t size = 0) {
        return drive<trCreateDirectUploadFile>(who, "DUF1", {vtest::text(path), vtest::i64(size)});
    }
    auto write(session& who, int64_t pos, const std::string& bytes) {
        return drive<trWriteDirectUploadFile>(who, "DUF2", {vtest::i64(pos), vtest::bytes(bytes)});
    }
    // With `remove` set, DUF3 gives the upload up instead of putting it in the target's place.
    auto finish(session& who, const std::string& path, bool remove = false) {
        return drive<trFinishDirectUploadFile>(who, "DUF3", {vtest::text(path), vtest::flag(remove)});
    }
    auto open(session& who, const std::string& path) {
        return drive<trOpenDirectDownloadFile>(who, "DDF1", {vtest::text(path)});
    }
    // Pass false for `answers` where the request is expected to end without a reply.
    auto read(session& who, int64_t pos, int32_t count, bool answers = true) {
        return drive<trReadDirectDownloadFile>(who, "DDF2", {vtest::i64(pos), vtest::i32(count)}, answers);
    }
    auto done(session& who, const std::string& path) {
        return drive<trFinishDirectDownloadFile>(who, "DDF3", {vtest::text(path)});
    }

    // A whole upload of `content` in chunks of `chunk` bytes, the last first.
    void upload(const std::string& path, const std::string& content, size_t chunk = 7) {
        // A failed ASSERT leaves just this helper, not the calling case, so the checks that follow
        // an upload() still run and may report further failures.
        auto c = create(*s, path, static_cast<int64_t>(content.size()));
        ASSERT_TRUE(c->result.get()) << c->resultText.v;
        std::vector<size_t> starts;
        // Inserting at the front gives descending offsets: 72 bytes in chunks of 7 start at 70,
        // then 63, down to 0, so the short chunk of 2 bytes goes first and extends the file at
        // once. Empty content gives no chunks at all, just the create and the finish.
        for (size_t at = 0; at < content.size(); at += chunk) starts.insert(starts.begin(), at);
        for (size_t at : starts) {
            auto w = write(*s, static_cast<int64_t>(at), content.substr(at, chunk));
            ASSERT_TRUE(w->result.get()) << w->resultText.v;
            // substr stops at the end of the content, so the count expected for the last chunk is
            // what remains and not `chunk`.
            ASSERT_EQ(w->bytesWrote.v, static_cast<int32_t>(content.substr(at, chunk).size()));
        }
        auto f = finish(*s, path);
        ASSERT_TRUE(f->result.get()) << f->resultText.v;
        EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
        EXPECT_FALSE(s->directUpload);
    }
    // Every chunk of a download of `path`, joined as the client joins them.
    std::string download(const std::string& path, int32_t chunk = 10) {
        auto o = open(*s, path);
        // ASSERT can't be used in a function that returns a value, so a failed open is reported
        // and the loop below then ends at its first read.
        EXPECT_TRUE(o->result.get()) << o->resultText.v;
        std::string out;
        // The bound turns a server that never reports the end into a failed comparison instead of
        // a hang. It also limits the helper: content must fit into fewer than 1000 chunks.
        for (int guard = 0; guard < 1000; ++guard) {
            // The next offset is the number of bytes received so far, so a short chunk in the
            // middle would be followed by a read at the right place.
            auto r = read(*s, static_cast<int64_t>(out.size()), chunk);
            // The end of the file comes as a failed reply, not as an empty successful one. Any
            // other failure ends the loop too, but its text does not match and the case fails.
            if (!r->result.get()) {
                EXPECT_EQ(r->resultText.v,
                          fmt::sprintf("User[Una]: Read failed(Direct downloading): '%s' can't read any bytes more. "
                                       "error: EOF",
                                       full(path)));
                break;
            }
            EXPECT_EQ(r->bytesRead.v, static_cast<int32_t>(r->buffer.v.size()));
            out += r->buffer.v;
        }
        // The size DDF1 announced must be that of the bytes delivered. For a file stored as a
        // container this means the plain size, not the size on disk.
        EXPECT_EQ(static_cast<int64_t>(out.size()), o->size.v);
        EXPECT_TRUE(done(*s, path)->result.get());
        return out;
    }
    // Entries below the case's folder whose name begins with a dot.
    std::vector<std::string> hidden() {
        std::vector<std::string> out;
        // The iterator does not descend into linked folders, so what a link in the case's folder
        // leads to is not counted.
        for (const auto& e : fs::recursive_directory_iterator(meta)) {
            if (e.path().filename().string().front() == '.') out.push_back(e.path().string());
        }
        return out;
    }
};

TEST_F(DirectTest, TheUploadSlot) {
    // Without a DUF1 there is no slot to write to, and the reply has to say 0 bytes written.
    auto w = write(*s, 0, "x");
    EXPECT_FALSE(w->result.get());
    EXPECT_EQ(w->resultText.v, "User[Una]: Can't write data on the file because the file didn't created");
    EXPECT_EQ(w->bytesWrote.v, 0);
    EXPECT_EQ(finish(*s, "/meta/a.txt")->resultText.v,
              "User[Una]: Can't finish a direct uploading file because the file didn't created");

    // A second DUF1 discards the first upload; its target never appears.
    ASSERT_TRUE(create(*s, "/meta/first.txt")->result.get());
    ASSERT_TRUE(write(*s, 0, "first")->result.get());
    // The upload is an unnamed file of the target's folder: no name shows it.
    EXPECT_TRUE(hidden().empty());
    // The empty listing above would also hold if the data had gone to another folder. This checks
    // that the process really has a written unnamed file in the target's folder, which is where it
    // must be for the commit to give it a name there.
    EXPECT_TRUE(vtest::unnamedFileWritten(::getpid(), meta));
    EXPECT_FALSE(fs::exists(meta / "first.txt"));
    ASSERT_TRUE(create(*s, "/meta/second.txt")->result.get());
    ASSERT_TRUE(write(*s, 0, "second")->result.get());
    EXPECT_TRUE(hidden().empty());

    // Another path keeps the slot; the right one still finishes.
    EXPECT_EQ(finish(*s, "/meta/first.txt")->resultText.v,
              "User[Una]: Request path to finish a direct uploading file is not a previous operationed");
    EXPECT_EQ(s->lastCreatedDirectUploadFile, full("/meta/second.txt"));
    // The spelling differs from the one DUF1 got, but both resolve to the same stored path, and it
    // is the resolved path that is compared with the slot.
    EXPECT_TRUE(finish(*s, "/meta//./second.txt")->result.get());
    EXPECT_FALSE(fs::exists(meta / "first.txt"));
    EXPECT_EQ(vtest::readFile(meta / "second.txt"), "second");
    EXPECT_TRUE(hidden().empty());
    EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
    // A successful finish empties the slot, so repeating it is answered as if no upload had been
    // started.
    EXPECT_EQ(finish(*s, "/meta/second.txt")->resultText.v,
              "User[Una]: Can't finish a direct uploading file because the file didn't created");
}

TEST_F(DirectTest, NeededRemoveDropsTheUploadAndKeepsTheTarget) {
    const std::string client = file("kept.txt", "original");
    ASSERT_TRUE(create(*s, client)->result.get());
    ASSERT_TRUE(write(*s, 0, "replacement")->result.get());
    // Nobody sees the upload half-written: the stored file is untouched.
    EXPECT_EQ(vtest::readFile(full(client)), "original");
    auto f = finish(*s, client, true);
    // Giving up on request counts as success, so the reply alone does not tell whether the target
    // was replaced; the flag in the request decides that.
    EXPECT_TRUE(f->result.get());
    EXPECT_EQ(f->resultText.v, "success");
    EXPECT_EQ(vtest::readFile(full(client)), "original");
    EXPECT_TRUE(hidden().empty());
    // This refusal shows that the slot was emptied along with the upload.
    EXPECT_EQ(write(*s, 0, "x")->resultText.v,
              "User[Una]: Can't write data on the file because the file didn't created");
}

TEST_F(DirectTest, AConnectionClosedMidUploadLeavesNothing) {
    const std::string client = file("kept.txt", "original");
    // The case needs a session of its own, since Release ends it and the fixture's `s` is still
    // wanted. The fields set here stand in for a login as u1.
    session conn;
    conn.Init("127.0.0.1:10080", "127.0.0.1:50000");
    conn.userID = "u1";
    conn.orgID = "O1";
    conn.logined = true;
    ASSERT_TRUE(create(conn, client)->result.get());
    ASSERT_TRUE(write(conn, 0, "half")->result.get());
    // `conn` lives until the end of the case, so the checks below see what Release did and not
    // what the destructor would do.
    conn.Release();
    EXPECT_TRUE(hidden().empty());
    EXPECT_EQ(vtest::readFile(full(client)), "original");
}

TEST_F(DirectTest, FailuresOfTheUploadItself) {
    // A target whose folder is missing: the earlier upload is gone as well.
    ASSERT_TRUE(create(*s, "/meta/earlier.txt")->result.get());
    auto c = create(*s, "/meta/nofolder/a.txt");
    EXPECT_EQ(c->resultText.v,
              "User[Una]: Can't create a direct upload file '/meta/nofolder/a.txt'. error: No such file or directory");
    EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
    EXPECT_TRUE(hidden().empty());

    // A position no file can take: the upload can't be finished, only dropped.
    ASSERT_TRUE(create(*s, "/meta/neg.txt")->result.get());
    // The offset is signed 64-bit, so -1 reaches the positioning step and fails there with the
    // system's own error.
    auto w = write(*s, -1, "x");
    EXPECT_EQ(w->resultText.v, "User[Una]: Can't move a file point to given position. error: Invalid argument");
    EXPECT_EQ(w->bytesWrote.v, 0);
    // The failed chunk leaves the slot filled, unlike a failed DUF1.
    EXPECT_EQ(s->lastCreatedDirectUploadFile, full("/meta/neg.txt"));
    // A later good chunk is accepted but does not clear the failure mark. Otherwise the finish
    // could commit a file that lacks the chunk that was lost.
    ASSERT_TRUE(write(*s, 0, "x")->result.get());
    EXPECT_EQ(finish(*s, "/meta/neg.txt")->resultText.v,
              "User[Una]: Can't finish a direct uploading file '/meta/neg.txt'. error: a chunk of the upload was not "
              "written, so the file stays as it was");
    EXPECT_FALSE(fs::exists(meta / "neg.txt"));
    // This refusal at the finish drops the upload, because the lost chunk can't be made good.
    // Compare the refusal for a lock in LockedOrHeldByAnotherUser, which keeps it.
    EXPECT_FALSE(s->directUpload);

    // An existing folder is no upload target.
    fs::create_directory(meta / "dir");
    EXPECT_EQ(create(*s, "/meta/dir")->resultText.v,
              "User[Una]: Can't create a direct upload file '/meta/dir'. error: Is a directory");
    EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
    EXPECT_TRUE(hidden().empty());

    // The rename fails (a folder came to stand at the target meanwhile): the
    // upload is dropped and the folder stays.
    ASSERT_TRUE(create(*s, "/meta/later")->result.get());
    ASSERT_TRUE(write(*s, 0, "x")->result.get());
    // The folder is made after DUF1, so the folder check in createUploadEntry has already passed
    // and the error has to come from the finish.
    fs::create_directory(meta / "later");
    auto f = finish(*s, "/meta/later");
    EXPECT_EQ(f->resultText.v,
              "User[Una]: Can't finish a direct uploading file '/meta/later'. error: Is a directory");
    EXPECT_TRUE(fs::is_directory(meta / "later"));
    EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DirectTest, PositionsAndReplacement) {
    ASSERT_TRUE(create(*s, "/meta/gap.bin")->result.get());
    // Writing 3 bytes at offset 10 of an empty upload gives a file of 13 bytes, the first 10 of
    // them zero. A client may leave such gaps, as with chunks that come out of order.
    auto w = write(*s, 10, "abc");
    EXPECT_EQ(w->bytesWrote.v, 3);
    ASSERT_TRUE(finish(*s, "/meta/gap.bin")->result.get());
    EXPECT_EQ(vtest::readFile(meta / "gap.bin"), std::string(10, '\0') + "abc");

    // Past 4 GiB: the chunk lands at its offset, the rest is a hole.
    const int64_t far = (int64_t{1} << 32) + 5;
    ASSERT_TRUE(create(*s, "/meta/sparse.bin")->result.get());
    ASSERT_EQ(write(*s, far, "tail")->bytesWrote.v, 4);
    ASSERT_TRUE(finish(*s, "/meta/sparse.bin")->result.get());
    struct stat st {};
    ASSERT_EQ(::stat((meta / "sparse.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, far + 4);
    // st_blocks counts units of 512 bytes, so the file takes less than 1 MiB on disk although it
    // is over 4 GiB long. A commit that copied the content byte by byte would fill the hole and
    // fail here.
    EXPECT_LT(st.st_blocks * 512, int64_t{1} << 20);
    ASSERT_TRUE(open(*s, "/meta/sparse.bin")->result.get());
    // Starting 2 bytes before the tail gives 2 zeros from the hole and the 4 written bytes. The
    // 100 asked for is an upper limit, not a demand.
    auto tail = read(*s, far - 2, 100);
    EXPECT_EQ(tail->buffer.v, std::string(2, '\0') + "tail");
    fs::remove(meta / "sparse.bin");

    // Over a longer file: exactly the new bytes, with the old mode and owner;
    // the new content is indexed when real-time indexing is on.
    auto index = std::make_shared<IndexRecorder>();
    common.search = index;
    common.VornServerInfo.IndexingInfo.RealtimeUpdate = true;
    const std::string client = file("long.txt", std::string(100, 'o'));
    ASSERT_EQ(::chmod(full(client).c_str(), 0640), 0);
    // Giving a file to foreign ids needs root rights, so the case can't pass for an ordinary user.
    // The ids are unlike the process's own, which shows that they were carried over to the new
    // file and not just left at a default.
    ASSERT_EQ(::chown(full(client).c_str(), 1234, 5678), 0);
    // Writing 5 bytes over the old 100 in place would leave 95 old ones behind, so the exact
    // comparison below proves a real replacement.
    upload(client, "short");
    EXPECT_EQ(vtest::readFile(full(client)), "short");
    ASSERT_EQ(::stat(full(client).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // Comparing the whole list also proves that the file was indexed once, not once for each
    // chunk, and under its final path.
    EXPECT_EQ(index->indexed, std::vector<std::string>{full(client)});
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DirectTest, EncryptionPolicy) {
    const std::string content = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
    cryptotest::encryptionOn on;
    // The container object is used here to look at the files at rest, apart from what the download
    // requests claim about them.
    auto container = common.encryptFile.load();

    // Policy on: the upload is stored as a container and comes back plain.
    on.policy(true);
    upload("/meta/sealed.txt", content);
    EXPECT_TRUE(container->IsEncryptedFile(full("/meta/sealed.txt")));
    EXPECT_EQ(download("/meta/sealed.txt"), content);
    // The content is 72 bytes, so chunks of 16 read at 0, 16, 32, 48 and 64, the last giving 8
    // bytes, and the read at 72 meets the end. The default of 10 makes offsets that fall elsewhere
    // in the container.
    EXPECT_EQ(download("/meta/sealed.txt", 16), content);

    // Stored encrypted, the policy off: still plain bytes and the plain size.
    on.policy(false);
    // Reading one byte at a time checks decryption from each single offset. It takes 73 requests,
    // well within the helper's bound.
    EXPECT_EQ(download("/meta/sealed.txt", 1), content);
    // Switching the policy off does not turn stored containers back into plain files; a download
    // just reads through them.
    EXPECT_TRUE(container->IsEncryptedFile(full("/meta/sealed.txt")));
    upload("/meta/plain.txt", content);
    // With the policy off storedForm returns no second output, so the uploaded bytes are stored
    // exactly as they came.
    EXPECT_FALSE(container->IsEncryptedFile(full("/meta/plain.txt")));
    EXPECT_EQ(vtest::readFile(full("/meta/plain.txt")), content);

    // A plain file under the policy is converted at the first chunk and read
    // through the container from then on.
    on.policy(true);
    EXPECT_EQ(download("/meta/plain.txt", 16), content);
    EXPECT_TRUE(container->IsEncryptedFile(full("/meta/plain.txt")));

    // In that conversion a count out of range ends the connection.
    const std::string third = file("third.txt", content);
    // The open succeeds on the plain file and fills the slot; the request after it is the one that
    // converts.
    ASSERT_TRUE(open(*s, third)->result.get());
    // The expected return is false, so no reply is sent. The file is a container afterwards all
    // the same, which shows that the conversion comes before the count is judged.
    read(*s, 0, 0, false);
    EXPECT_TRUE(container->IsEncryptedFile(full(third)));
    // Once stored encrypted, it is answered like a plain file's.
    auto r = read(*s, 0, 0);
    EXPECT_EQ(r->resultText.v, fmt::sprintf("User[Una]: Read failed(Direct downloading): Requested read the file "
                                            "'%s' 0 bytes that something wrong. error: the count must lie between 1 "
                                            "and 1100000",
                                            full(third)));
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DirectTest, DownloadRules) {
    const std::string client = file("d.txt", "0123456789");
    // The reply texts are compared letter for letter, spelling included, so a change to any of
    // them on the server side has to be made here too.
    EXPECT_EQ(read(*s, 0, 5)->resultText.v, "User[Una]: The file not yet opened to reading a direct dowload file");
    EXPECT_EQ(done(*s, client)->resultText.v,
              "User[Una]: Can't finish a direct downloading file because the file didn't created");

    auto o = open(*s, client);
    ASSERT_TRUE(o->result.get());
    EXPECT_EQ(o->size.v, 10);
    // 1100001 is one more than directDownloadMaxChunk, and the read further down passes with
    // exactly 1100000, so the two mark the upper limit from both sides. 0 and -1 do the same below
    // 1.
    for (int32_t count : {0, -1, 1100001}) {
        auto r = read(*s, 0, count);
        EXPECT_FALSE(r->result.get());
        EXPECT_EQ(r->resultText.v, fmt::sprintf("User[Una]: Read failed(Direct downloading): Requested read the "
                                                "file '%s' %d bytes that something wrong. error: the count must lie "
                                                "between 1 and 1100000",
                                                full(client), count));
        EXPECT_EQ(r->bytesRead.v, 0);
        // A refused count is no reason to close the download: the slot stays and the next read
        // goes on.
        EXPECT_EQ(s->lastOpenedDirectDownloadFile, full(client));
    }
    // The message prints the offset as an unsigned 64-bit number, so -2 appears as 2 to the power
    // of 64 less 2, which is 18446744073709551614.
    auto neg = read(*s, -2, 5);
    EXPECT_EQ(neg->resultText.v,
              fmt::sprintf("User[Una]: Read failed(Direct downloading): '%s' can't move a file pointer to given "
                           "position: 18446744073709551614. error: Invalid argument",
                           full(client)));
    // From offset 6 of 10 bytes just 4 remain, so the reply is short but successful.
    auto last = read(*s, 6, 1100000);
    EXPECT_TRUE(last->result.get());
    EXPECT_EQ(last->buffer.v, "6789");
    EXPECT_EQ(last->bytesRead.v, 4);
    // Offset 10 is exactly at the end and 11 lies beyond it. Both get the same answer, so a client
    // can stop on it without knowing the size.
    for (int64_t pos : {10, 11}) {
        auto end = read(*s, pos, 5);
        EXPECT_FALSE(end->result.get());
        EXPECT_EQ(end->resultText.v,
                  fmt::sprintf("User[Una]: Read failed(Direct downloading): '%s' can't read any bytes more. error: "
                               "EOF",
                               full(client)));
        EXPECT_EQ(end->bytesRead.v, 0);
    }

    EXPECT_EQ(done(*s, "/meta/other.txt")->resultText.v,
              "User[Una]: Request path to finish a direct downloading file is not a previous operationed");
    // A finish for the wrong path must not cost the client its open download, so the slot is kept
    // and the right path still closes it.
    EXPECT_EQ(s->lastOpenedDirectDownloadFile, full(client));
    EXPECT_TRUE(done(*s, client)->result.get());
    EXPECT_EQ(s->lastOpenedDirectDownloadFile, "");

    // A failed open empties the slot.
    ASSERT_TRUE(open(*s, client)->result.get());
    auto missing = open(*s, "/meta/missing.txt");
    EXPECT_EQ(missing->resultText.v,
              "User[Una]: Can't open a direct download file '/meta/missing.txt'. error: No such file or directory");
    EXPECT_EQ(s->lastOpenedDirectDownloadFile, "");
}

TEST_F(DirectTest, RefusedPathsLeaveTheSlots) {
    const std::string client = file("d.txt", "data");
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "outside");
    // The link stands inside the storage but leads out of it, so a path through it looks harmless
    // until it is resolved.
    fs::create_directory_symlink(outside.path(), meta / "out");
    ASSERT_TRUE(create(*s, "/meta/up.txt")->result.get());
    ASSERT_TRUE(open(*s, client)->result.get());
    // The stored path is copied so that each round can check that the slot still names the same
    // upload.
    const std::string upload = s->lastCreatedDirectUploadFile;
    // The first two paths climb out with dots and the last two leave through the link, once to an
    // existing file and once to a new name that a create would have made outside.
    for (const std::string path : {"../x.txt", "/meta/../../x.txt", "/meta/out/secret.txt", "/meta/out/new.txt"}) {
        SCOPED_TRACE(path);
        // The reply carries neither the path nor a reason, unlike the errors that come once a path
        // has been accepted.
        EXPECT_EQ(create(*s, path)->resultText.v, "Invalid request");
        EXPECT_EQ(open(*s, path)->resultText.v, "Invalid request");
        EXPECT_EQ(finish(*s, path)->resultText.v, "Invalid request");
        EXPECT_EQ(done(*s, path)->resultText.v, "Invalid request");
        // A path refused this early leaves both slots alone. A DUF1 or DDF1 that fails later, on a
        // missing folder or file, empties its slot instead.
        EXPECT_EQ(s->lastCreatedDirectUploadFile, upload);
        EXPECT_TRUE(s->directUpload);
        EXPECT_EQ(s->lastOpenedDirectDownloadFile, full(client));
    }
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(vtest::readFile(outside / "secret.txt"), "outside");
    EXPECT_TRUE(s->directUpload);
}

TEST_F(DirectTest, SecretFolderAndQuota) {
    const std::string client = file("SECRET_x/a.txt", "hidden");
    // Just u2 is listed for the folder, so `s`, who is u1, has to be refused while `other` gets
    // in.
    vtest::registerSecretFolder("O1", full("/meta/SECRET_x"), {"u2"});
    const std::string refused = fmt::sprintf("User[Una]: The path '%s' can't be accessed by the user", full(client));
    EXPECT_EQ(create(*s, client)->resultText.v, refused);
    EXPECT_EQ(open(*s, client)->resultText.v, refused);
    EXPECT_EQ(s->lastCreatedDirectUploadFile, "");
    EXPECT_EQ(s->lastOpenedDirectDownloadFile, "");
    EXPECT_TRUE(hidden().empty());
    EXPECT_TRUE(create(*other, client)->result.get());
    // Finishing with the remove flag closes the other session's upload without replacing the file.
    EXPECT_TRUE(finish(*other, client, true)->result.get());

    // The web-protection mode's quota: the mount holds 900 of 1000 bytes.
    common.VornServerInfo.ServerInfo.WardlynMode = true;
    // The mount is a plain file here: its 900 bytes out of a disk size of 1000 leave 100
    // available.
    s->mountPath = full(file("mount.bin", std::string(900, 'm')));
    s->diskSize = 1000;
    ASSERT_TRUE(create(*s, "/meta/early.txt")->result.get());
    // Needing exactly the 100 bytes that are free is refused, while 99 passes below, so the
    // declared size must be smaller than the space left.
    auto tooBig = create(*s, "/meta/q.txt", 100);
    EXPECT_EQ(tooBig->resultText.v, "User[Una]: Disk full. Available space = 100, Required space 100");
    // The quota is judged before the earlier upload is given up, so a refusal leaves that one
    // usable.
    EXPECT_EQ(s->lastCreatedDirectUploadFile, full("/meta/early.txt"));
    EXPECT_TRUE(create(*s, "/meta/q.txt", 99)->result.get());
}

// The chunks come from the file the open judged: a folder of its path turned
// into a link to a secret folder afterwards leads them nowhere else.
TEST_F(DirectTest, ChunksComeFromTheFileTheOpenJudged) {
    const std::string client = file("p/a.txt", "mine");
    file("SECRET_x/a.txt", "hidden");
    vtest::registerSecretFolder("O1", full("/meta/SECRET_x"), {"u2"});
    struct stat secret {};
    ASSERT_EQ(::stat(full("/meta/SECRET_x/a.txt").c_str(), &secret), 0);
    // After the swap the client path /meta/p/a.txt leads to the hidden file, while the file that
    // was opened is found under q. A request that resolved the path again would go to the wrong
    // one.
    const auto swap = [&] {
        fs::rename(meta / "p", meta / "q");
        fs::create_directory_symlink(meta / "SECRET_x", meta / "p");
    };
    const auto secretUntouched = [&] {
        struct stat now {};
        ASSERT_EQ(::stat(full("/meta/SECRET_x/a.txt").c_str(), &now), 0);
        // The inode is compared as well as the content, since a conversion that replaced the
        // hidden file by renaming would give the name a new inode.
        EXPECT_EQ(now.st_ino, secret.st_ino);
        EXPECT_EQ(vtest::readFile(full("/meta/SECRET_x/a.txt")), "hidden");
    };

    auto o = open(*s, client);
    ASSERT_TRUE(o->result.get()) << o->resultText.v;
    EXPECT_EQ(o->size.v, 4);
    swap();
    auto r = read(*s, 0, 100);
    EXPECT_NE(r->buffer.v, "hidden");
    EXPECT_EQ(r->buffer.v, "mine");
    // Closing goes by the path the slot keeps, so it works even though the name now leads
    // elsewhere.
    EXPECT_TRUE(done(*s, client)->result.get());
    secretUntouched();

    // Under the policy the first chunk converts the file judged, not the
    // one the name leads to now.
    fs::remove(meta / "p");
    fs::rename(meta / "q", meta / "p");
    cryptotest::encryptionOn on;
    on.policy(true);
    o = open(*s, client);
    ASSERT_TRUE(o->result.get()) << o->resultText.v;
    // The swap has to come after the open and before the first chunk, because the conversion
    // happens in between, with that chunk.
    swap();
    r = read(*s, 0, 100);
    EXPECT_NE(r->buffer.v, "hidden");
    EXPECT_EQ(r->buffer.v, "mine");
    secretUntouched();
    // The container turns up under q, the new name of the folder that was open. So the converted
    // file was put back beside the one judged, not along the path.
    EXPECT_TRUE(common.encryptFile.load()->IsEncryptedFile((meta / "q" / "a.txt").string()));
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DirectTest, LockedOrHeldByAnotherUser) {
    const std::string locked = file("locked.txt", "keep");
    const std::string held = file("held.txt", "keep");
    // The lock belongs to u2, so replaceRefusal finds a holder who is not the session's user and
    // names that holder in the reply. A hold for writing is a separate state and its text names
    // nobody.
    ASSERT_EQ(lockFile(full(locked), "u2", other->sessionID, true), 1);
    ASSERT_TRUE(holdFile(reserveFileHandle(), 1, full(held), "u2", false));
    const std::string lockedText =
        fmt::sprintf("User[Una]: The file '%s' is locked by Dov(u2), so it can't be replaced", full(locked));
    EXPECT_EQ(create(*s, locked)->resultText.v, lockedText);
    EXPECT_EQ(create(*s, held)->resultText.v,
              fmt::sprintf("User[Una]: The file '%s' is being written by another user, so it can't be replaced",
                           full(held)));
    EXPECT_TRUE(hidden().empty());

    // Locked after the upload began: refused at the finish, the upload kept
    // until the lock goes.
    const std::string later = file("later.txt", "keep");
    ASSERT_TRUE(create(*s, later)->result.get());
    ASSERT_TRUE(write(*s, 0, "new content")->result.get());
    // The lock comes between the write and the finish, so the check at DUF1 can't have seen it.
    // The same check has to run again at DUF3, or a lock taken in the meantime would be
    // overridden.
    ASSERT_EQ(lockFile(full(later), "u2", other->sessionID, true), 1);
    auto f = finish(*s, later);
    EXPECT_FALSE(f->result.get());
    EXPECT_EQ(f->resultText.v,
              fmt::sprintf("User[Una]: The file '%s' is locked by Dov(u2), so it can't be replaced", full(later)));
    for (const std::string& c : {locked, held, later}) EXPECT_EQ(vtest::readFile(full(c)), "keep");
    // The slot is kept because this obstacle can pass: once the lock is gone the same upload
    // finishes without being sent again.
    EXPECT_EQ(s->lastCreatedDirectUploadFile, full(later));
    ASSERT_EQ(unlockFile(full(later), "u2", false), 1);
    EXPECT_TRUE(finish(*s, later)->result.get());
    EXPECT_EQ(vtest::readFile(full(later)), "new content");
    EXPECT_TRUE(hidden().empty());

    // Held for writing by another user after the upload began: the same.
    ASSERT_TRUE(create(*s, later)->result.get());
    ASSERT_TRUE(write(*s, 0, "held meanwhile")->result.get());
    // The handle is kept this time, since the hold has to be released for the second finish to
    // pass.
    const int64_t handle = reserveFileHandle();
    ASSERT_TRUE(holdFile(handle, 1, full(later), "u2", false));
    EXPECT_EQ(finish(*s, later)->resultText.v,
              fmt::sprintf("User[Una]: The file '%s' is being written by another user, so it can't be replaced",
                           full(later)));
    EXPECT_EQ(vtest::readFile(full(later)), "new content");
    releaseHoldFile(handle);
    EXPECT_TRUE(finish(*s, later)->result.get());
    EXPECT_EQ(vtest::readFile(full(later)), "held meanwhile");

    // The user's own lock and a co-authoring file do not keep the user out.
    ASSERT_EQ(lockFile(full(later), "u1", s->sessionID, true), 1);
    upload(later, "mine");
    EXPECT_EQ(vtest::readFile(full(later)), "mine");
    // The file is still locked by u2 from the beginning of the case. The co-authoring mark alone
    // is what lets u1 replace it now.
    ASSERT_TRUE(setCoauthorFile(full(locked), "u2", true));
    upload(locked, "shared");
    EXPECT_EQ(vtest::readFile(full(locked)), "shared");
}

TEST_F(DirectTest, ReadOnlyForTheSession) {
    // The web-protection mode without a registered client session: nothing
    // existing may be replaced, a new file may be uploaded.
    common.VornServerInfo.ServerInfo.WardlynMode = true;
    const std::string client = file("ro.txt", "keep");
    // An empty session id is what makes the session unregistered for this check; user and login
    // stay as they are.
    s->sessionID.clear();
    EXPECT_EQ(create(*s, client)->resultText.v,
              fmt::sprintf("User[Una]: The file '%s' is read-only for this session, so it can't be replaced",
                           full(client)));
    // The new name does not exist, so replaceRefusal returns before it asks whether the file is
    // read-only.
    upload("/meta/new.txt", "fresh");
    EXPECT_EQ(vtest::readFile(full("/meta/new.txt")), "fresh");
    EXPECT_EQ(vtest::readFile(full(client)), "keep");
}

TEST_F(DirectTest, WrongClientVersionIsOnlyLogged) {
    const std::string client = file("v.txt", "abc");
    s->clientVersion = "0.9";
    // The open happens before the capture begins, so the line looked for below must have been
    // logged by the read.
    ASSERT_TRUE(open(*s, client)->result.get());
    testing::internal::CaptureStdout();
    // The version does not affect the reply: the data arrives in full and the mismatch shows just
    // in the log.
    auto r = read(*s, 0, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r->buffer.v, "abc");
    EXPECT_NE(out.find("User[Una]: Wrong client version"), std::string::npos) << out;
}

// The whole flow through the wire against the real program, with image
// transfers enciphered: only DDF2's payloads travel under the session key.
TEST(DirectTransferOnTheServer, WholeFileUpAndDown) {
    vtest::RealServer server;
    // The setting has to be in place before the start for the program to run with it.
    server.set("server", "encrypt_file_image_transfer", "true");
    server.start();
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::serverUser("direct-kim", "pw"));
    const fs::path stored = server.storageRoot() / "direct.bin";
    auto dotFiles = [&] {
        // This looks at the top of the storage root only, which is enough since the target lies
        // directly in it.
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(server.storageRoot())) {
            if (e.path().filename().string().front() == '.') ++n;
        }
        return n;
    };

    // Bytes that never occur by chance in a payload of this test, in chunks
    // of 100,000.
    std::string content;
    // Each marker is 21 characters long, so the loop stops after 11905 of them with 250005 bytes.
    // That makes two full chunks and a last one of 50005. The running number makes every marker
    // different, so swapped or repeated chunks would show.
    for (int i = 0; content.size() < 250000; ++i) content += fmt::sprintf("<chunk-marker %06d>", i);
    constexpr size_t chunk = 100000;

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "direct-kim", "pw");
    // Reads the two values that each reply begins with and leaves the reader behind them, so
    // callers can go on with the fields that belong to their own request.
    auto head = [](vtest::WireReader& in, const std::string& what) {
        const bool ok = in.boolean();
        const std::string text = in.text();
        EXPECT_TRUE(ok) << what << ": " << text;
        EXPECT_EQ(text, "success") << what;
    };
    {
        vtest::WireWriter w;
        w.text("/direct.bin").int64(static_cast<int64_t>(content.size()));
        vtest::WireReader in = c.call("DUF1", w).reader();
        head(in, "DUF1");
    }
    for (size_t at = 0; at < content.size(); at += chunk) {
        vtest::WireWriter w;
        w.int64(static_cast<int64_t>(at)).bytes(content.substr(at, chunk));
        vtest::WireReply r = c.call("DUF2", w);
        // DUF2's reply is readable although image transfers are enciphered, which is the
        // counterpart to the checks on DDF2 below.
        EXPECT_NE(r.payload.find("success"), std::string::npos);  // in clear
        vtest::WireReader in = r.reader();
        head(in, "DUF2");
        EXPECT_EQ(in.int32(), static_cast<int32_t>(content.substr(at, chunk).size()));
    }
    EXPECT_FALSE(fs::exists(stored));  // nothing half-written is visible
    {
        vtest::WireWriter w;
        w.text("/direct.bin").boolean(false);
        vtest::WireReader in = c.call("DUF3", w).reader();
        head(in, "DUF3");
    }
    EXPECT_EQ(vtest::readFile(stored), content);
    EXPECT_EQ(dotFiles(), 0u);

    {
        vtest::WireWriter w;
        w.text("/direct.bin");
        vtest::WireReply r = c.call("DDF1", w);
        vtest::WireReader in = r.reader();
        head(in, "DDF1");
        EXPECT_EQ(in.int64(), static_cast<int64_t>(content.size()));
    }
    std::string back;
    // The reads go to offsets 0, 100000, 200000 and 250005, and the last one brings the end of the
    // file as a failed reply.
    for (;;) {
        vtest::WireWriter w;
        w.int64(static_cast<int64_t>(back.size())).int32(static_cast<int32_t>(chunk));
        c.send("DDF2", w, vtest::enciphered);
        // The request goes out enciphered, but the reply is read as it came, so that its raw bytes
        // can be searched before they are deciphered below.
        vtest::WireReadResult raw = c.read(vtest::wireReplyLimit, vtest::plain);
        ASSERT_EQ(raw.how, vtest::wireRead::reply);
        EXPECT_EQ(raw.reply.code, "DDF2");
        EXPECT_EQ(raw.reply.payload.find("chunk-marker"), std::string::npos);
        // Long enough to be plain text only where the reply was not enciphered;
        // a three-byte text turns up in random bytes now and then.
        EXPECT_EQ(raw.reply.payload.find("success"), std::string::npos);
        vtest::WireReader in(vtest::wireDecipher(c.sessionKey(), raw.reply.payload));
        const bool ok = in.boolean();
        const std::string text = in.text();
        if (!ok) {
            EXPECT_EQ(text, fmt::sprintf("User[direct-kim]: Read failed(Direct downloading): '%s' can't read any "
                                         "bytes more. error: EOF",
                                         stored.string()));
            break;
        }
        // The data comes before its count on the wire, so the two must be read in this order.
        const std::string bytes = in.bytes();
        EXPECT_EQ(in.int32(), static_cast<int32_t>(bytes.size()));
        back += bytes;
        // Without this stop a server that kept sending data past the end would keep the loop
        // running.
        ASSERT_LE(back.size(), content.size());
    }
    EXPECT_EQ(back, content);
    {
        vtest::WireWriter w;
        w.text("/direct.bin");
        vtest::WireReader in = c.call("DDF3", w).reader();
        head(in, "DDF3");
    }

    // A connection that ends between DUF2 and DUF3 leaves the stored file
    // as it was and no temporary file.
    {
        vtest::WireClient gone(server.port());
        vtest::wireLoginAs(gone, "direct-kim", "pw");
        vtest::WireWriter create;
        // All 5 declared bytes arrive below, so the upload is complete but for DUF3. The stored
        // file must stay as it was because no finish came, not because data was short.
        create.text("/direct.bin").int64(5);
        vtest::WireReader in = gone.call("DUF1", create).reader();
        head(in, "DUF1");
        vtest::WireWriter part;
        part.int64(0).bytes("half!");
        in = gone.call("DUF2", part).reader();
        head(in, "DUF2");
        EXPECT_EQ(dotFiles(), 0u);  // written into an unnamed file
    }
    EXPECT_EQ(dotFiles(), 0u);
    // The content is still that of the first upload, so the bytes written over the closed
    // connection reached nothing stored.
    EXPECT_EQ(vtest::readFile(stored), content);
}

// Temporary-looking files anywhere below (and beside) a folder.
std::vector<std::string> uploadFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The server's own test for such names decides, so this count and the refusal of client
        // paths rest on one rule.
        if (vesk::files::TemporarySiblingName(name)) found.push_back(e.path().string());
    }
    return found;
}

// One wire answer's head: the result and its text.
std::pair<bool, std::string> answer(vtest::WireClient& c, const std::string& code, vtest::WireWriter& w) {
    // Fields after the text are ignored; callers that need them, such as the count of a DUF2, have
    // to read the reply themselves.
    vtest::WireReader in = c.call(code, w).reader();
    const bool ok = in.boolean();
    return {ok, in.text()};
}

// Names like those of the server's temporary files are the server's: no
// client makes one, and a file that carries one (made before they were
// refused) is never taken for a leftover. What a killed run leaves is its
// records' business alone; an upload cut short or killed never replaces
// the stored file.
TEST(DirectTransferOnTheServer, TemporaryNamesAreTheServersAndOnlyRecordedLeftoversGo) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    const fs::path above = root.parent_path();
    fs::create_directories(root / "sub");
    const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789ab";
    // The names cover each shape used here: the current prefix, the two older-looking kinds and
    // one with a doubled dot and a numbered ending. They stand both in the root and in a
    // subfolder.
    const std::vector<fs::path> planted = {root / (std::string(vesk::files::TemporarySiblingPrefix) + uuid),
                                           root / "sub" / (".upload-" + uuid), root / "sub" / (".convert-" + uuid),
                                           root / "sub" / ("..convert-" + uuid + ".tmp1765000000000000000")};
    // The files are written before the start, so the program's cleaning at startup meets them and
    // has to leave them alone.
    for (const fs::path& p : planted) vtest::writeFile(p, "a user's file");
    vtest::writeFile(root / "orig.bin", "original");
    server.start();

    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::serverUser("direct-lee", "pw"));
    {
        vtest::WireClient c(server.port());
        vtest::wireLoginAs(c, "direct-lee", "pw");
        // Refused by name, wherever it stands in the path.
        for (const std::string& path : {"/sub/.vorn-tmp-" + uuid, "/.upload-" + uuid + "/x.txt"}) {
            vtest::WireWriter w;
            w.text(path).int64(1);
            EXPECT_EQ(answer(c, "DUF1", w), std::make_pair(false, std::string("Invalid request"))) << path;
        }
        // The storage root and a folder are no upload targets.
        for (const char* path : {"", ".", "/", "/sub", "/sub/"}) {
            vtest::WireWriter w;
            w.text(path).int64(10);
            EXPECT_EQ(answer(c, "DUF1", w).second,
                      fmt::sprintf("User[direct-lee]: Can't create a direct upload file '%s'. error: Is a directory", path));
        }
        EXPECT_TRUE(fs::is_directory(root / "sub"));
        // Shorter than declared: refused, the stored file as it was.
        vtest::WireWriter create;
        // 2000 bytes are declared and 1000 sent, so the finish must find the upload short and name
        // both numbers.
        create.text("/orig.bin").int64(2000);
        EXPECT_TRUE(answer(c, "DUF1", create).first);
        vtest::WireWriter chunk;
        chunk.int64(0).bytes(std::string(1000, 'n'));
        EXPECT_TRUE(answer(c, "DUF2", chunk).first);
        vtest::WireWriter finish;
        finish.text("/orig.bin").boolean(false);
        EXPECT_EQ(answer(c, "DUF3", finish),
                  std::make_pair(false, std::string("User[direct-lee]: Can't finish a direct uploading file '/orig.bin'. "
                                                    "error: the upload holds 1000 of the 2000 bytes declared, so the "
                                                    "file stays as it was")));
        EXPECT_EQ(vtest::readFile(root / "orig.bin"), "original");
        // Killed mid-upload: nothing of it is left anywhere.
        vtest::WireWriter more;
        // The chunk is accepted after the refused finish, so a short upload stays open and the
        // client may go on. It then holds 1500 of 2000 bytes when the program is killed.
        more.int64(1000).bytes(std::string(500, 'k'));
        EXPECT_TRUE(answer(c, "DUF2", more).first);
        // SIGKILL can't be caught, so no cleanup code runs. The unnamed file goes because the
        // system frees it when its last descriptor closes.
        ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        (void)server.ended();
    }
    EXPECT_EQ(vtest::readFile(root / "orig.bin"), "original");
    // Equal counts mean two things: the planted files are recognised as temporary names, and the
    // killed run added none.
    EXPECT_EQ(uploadFiles(root).size(), planted.size());

    // What an earlier run recorded and left goes at the next start.
    const fs::path records = above.parent_path() / "temp/temporaries/1-ended";
    const std::string leftName = std::string(vesk::files::TemporarySiblingPrefix) + "aaaaaaaa-4567-89ab-cdef-0123456789ab";
    fs::create_directories(records);
    // The lock file exists but no process holds it, as after a run that has ended.
    vtest::writeFile(records / "lock", "");
    vtest::writeFile(records / leftName, (root / "sub" / leftName).string());
    vtest::writeFile(root / "sub" / leftName, "half a conversion");
    // The same storage is started a second time, now with one recorded leftover beside the
    // unrecorded planted files.
    server.start();
    // The number has to be 1: counting any of the four planted files would mean that names alone
    // had been taken as proof of a leftover.
    EXPECT_TRUE(server.waitForLog("Removed 1 unfinished temporary files left by an earlier run")) << server.log();
    EXPECT_FALSE(fs::exists(root / "sub" / leftName));
    // The record goes together with the file it names, so the next start has nothing left to do
    // for that run.
    EXPECT_FALSE(fs::exists(records));
    for (const fs::path& p : planted) EXPECT_EQ(vtest::readFile(p), "a user's file") << p;
    EXPECT_EQ(vtest::readFile(root / "orig.bin"), "original");
}

}  // namespace
}  // namespace vorn
