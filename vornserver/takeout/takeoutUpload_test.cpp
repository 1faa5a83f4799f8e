// Documents uploaded from the client's machine for a takeout request: RTDD
// reserves a temporary file per connection, WTDD fills it in chunks, a
// request takes it into the archive, the connection's end removes the rest.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <limits>
#include <string>

#include "testing/serverTr.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutRequest.h"
#include "vornserver/takeout/takeout_testing.h"
#include "vornserver/takeout/trRegisterRequestTakeoutDocument.h"
#include "vornserver/takeout/trWriteRequestTakeoutDocument.h"

namespace vorn::takeouttest {
namespace {

class UploadTest : public TakeoutTest {
protected:
    void SetUp() override {
        TakeoutTest::SetUp();
        s.userID = "kim";
        s.macAddress = "AA-BB-CC";
    }

    fs::path temp() const { return archive() / "domestic_temp"; }

    // RTDD on `on`: the new ID (0 when refused) and its file.
    int32_t reserve(session& on, int64_t size, trRegisterRequestTakeoutDocument* out = nullptr) {
        trRegisterRequestTakeoutDocument t;
        EXPECT_TRUE(vtest::runTr(t, on, "RTDD", {vtest::i64(size)}));
        if (out) {
            out->result = t.result;
            out->resultText = t.resultText;
            out->docID = t.docID;
        }
        return t.docID.v;
    }

    // WTDD on the test's session with the buffer as one value.
    void write(trWriteRequestTakeoutDocument& t, int32_t id, int64_t offset, const std::string& data, int32_t count) {
        ASSERT_TRUE(vtest::runTr(t, s, "WTDD", {vtest::i32(id), vtest::i64(offset), vtest::bytes(data), vtest::i32(count)}));
    }

    session s;
};

TEST_F(UploadTest, IDsBelongToTheirConnectionAndFilesHaveTheAnnouncedSize) {
    trRegisterRequestTakeoutDocument first;
    EXPECT_EQ(reserve(s, 1000, &first), 1);
    EXPECT_EQ(first.result.v, "1");
    EXPECT_EQ(first.resultText.v, "success");
    EXPECT_EQ(reserve(s, -5), 2);  // an impossible size leaves the file empty

    const std::string one = s.getTakeoutDomesticDocument(1);
    EXPECT_EQ(fs::path(one).parent_path(), temp());
    EXPECT_TRUE(fs::path(one).filename().string().starts_with("takeout_temp_")) << one;
    EXPECT_EQ(vtest::readFile(one), std::string(1000, '\0'));
    EXPECT_EQ(fs::file_size(s.getTakeoutDomesticDocument(2)), 0u);
    EXPECT_NE(one, s.getTakeoutDomesticDocument(2));

    session other;
    other.userID = "kim";
    EXPECT_EQ(reserve(other, 10), 1);
    EXPECT_NE(other.getTakeoutDomesticDocument(1), one);

    // The other connection's second ID names nothing here.
    trWriteRequestTakeoutDocument t;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vtest::runTr(t, other, "WTDD", {vtest::i32(2), vtest::i64(0), vtest::bytes("x"), vtest::i32(1)}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.result.v, "0");
    EXPECT_EQ(t.resultText.v,
              "User[kim name]: Write a request takeout domestic document has failed: '' can't open again. error: No "
              "such file or directory");
    EXPECT_EQ(t.bytesWrote.v, 0);
    EXPECT_NE(log.find("ERROR:"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING:"), std::string::npos) << log;  // the open's own error first
    EXPECT_EQ(vtest::readFile(one), std::string(1000, '\0'));
}

// A declared size beyond the free space of the archive's file system makes
// no file and no ID.
TEST_F(UploadTest, ASizeBeyondTheFreeSpaceIsRefused) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(temp().c_str(), &info), 0);
    const int64_t free = static_cast<int64_t>(info.f_bavail * info.f_frsize);
    for (int64_t size : {free + 1, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(size);
        trRegisterRequestTakeoutDocument t;
        testing::internal::CaptureStdout();
        EXPECT_EQ(reserve(s, size, &t), 0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.result.v, "0");
        EXPECT_TRUE(t.resultText.v.starts_with("User[kim name]: Can't create a temporary file '" + temp().string() +
                                               "/takeout_temp_"))
            << t.resultText.v;
        EXPECT_TRUE(t.resultText.v.ends_with("', for request takeout a domestic document")) << t.resultText.v;
        EXPECT_NE(log.find("ERROR:"), std::string::npos) << log;
        EXPECT_TRUE(fs::is_empty(temp()));
    }
    EXPECT_EQ(reserve(s, 10), 1);
}

TEST_F(UploadTest, ChunksGoWhereTheySayWithinTheDeclaredSize) {
    const int32_t id = reserve(s, 16);
    const std::string file = s.getTakeoutDomesticDocument(id);
    trWriteRequestTakeoutDocument tail;
    write(tail, id, 12, "tail", 4);
    EXPECT_EQ(tail.result.v, "1");
    EXPECT_EQ(tail.resultText.v, "success");
    EXPECT_EQ(tail.bytesWrote.v, 4);
    trWriteRequestTakeoutDocument head;
    write(head, id, 0, "head", 4);
    EXPECT_EQ(head.bytesWrote.v, 4);
    EXPECT_EQ(vtest::readFile(file), std::string("head") + std::string(8, '\0') + "tail");

    // Positions past 4 GiB travel as two halves and are kept: this one lies
    // past the declared size and is named whole in the refusal.
    trWriteRequestTakeoutDocument far;
    testing::internal::CaptureStdout();
    write(far, id, (int64_t{1} << 32) + 3, "z", 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(far.result.v, "0");
    EXPECT_NE(far.resultText.v.find("given position: 4294967299. error: File too large"), std::string::npos)
        << far.resultText.v;
    EXPECT_EQ(fs::file_size(file), 16u);
}

// Every refusal answers bytesWrote 0 with its text at its level.
TEST_F(UploadTest, WriteRefusals) {
    struct Case {
        const char* name;
        int64_t offset;
        std::string data;     // the buffer as sent
        bool pastTheEnd;      // the buffer's length promises more than the packet holds
        int32_t count;
        std::string text;     // after "User[kim name]: Write a request takeout domestic document has failed: "
        const char* level;
        std::string content;  // the file afterwards
    };
    const std::string failed = "User[kim name]: Write a request takeout domestic document has failed: ";
    const std::string zeros(8, '\0');
    const Case cases[] = {
        {"a buffer longer than announced", 0, "abcdef", false, 4,
         "The file '%s'. Maybe the client lost the session ID, it's required relogin", "WARNING:",
         std::string("abcdef\0\0", 8)},
        {"a buffer shorter than announced", 2, "ab", false, 4,
         "The file '%s'. Maybe the client lost the session ID, it's required relogin", "WARNING:",
         std::string("\0\0ab\0\0\0\0", 8)},
        {"an empty buffer", 0, "", false, 0, "Can't access the memory buffer to write a file '%s'", "ERROR:", zeros},
        {"a buffer running past the packet", 0, "abc", true, 3,
         "Can't access the memory buffer to write a file '%s'", "ERROR:", zeros},
        {"a negative offset", -1, "abc", false, 3,
         "'%s' can't move a file pointer to given position: -1. error: Invalid argument", "ERROR:", zeros},
        {"a position past the declared size", 9, "abc", false, 3,
         "'%s' can't move a file pointer to given position: 9. error: File too large", "ERROR:", zeros},
        {"a chunk running past the declared size", 6, "abc", false, 3,
         "The file '%s'. Maybe the client lost the session ID, it's required relogin", "WARNING:", zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = reserve(s, 8);
        const std::string file = s.getTakeoutDomesticDocument(id);
        vtest::reqValue buffer = vtest::bytes(c.data);
        if (c.pastTheEnd) {
            buffer.lodge = [data = c.data](packet& p) {
                p.pokeInt32(static_cast<uint32_t>(data.size() + 100));
                p.pokeBytes(data);
            };
        }
        trWriteRequestTakeoutDocument t;
        testing::internal::CaptureStdout();
        if (c.pastTheEnd) {
            ASSERT_TRUE(vtest::runTr(t, s, "WTDD", {vtest::i32(id), vtest::i64(c.offset), buffer}));
        } else {
            ASSERT_TRUE(vtest::runTr(t, s, "WTDD", {vtest::i32(id), vtest::i64(c.offset), buffer, vtest::i32(c.count)}));
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.result.v, "0");
        EXPECT_EQ(t.resultText.v, failed + fmt::sprintf(c.text, file));
        EXPECT_EQ(t.bytesWrote.v, 0);
        EXPECT_NE(log.find(c.level), std::string::npos) << log;
        EXPECT_NE(log.find(t.resultText.v), std::string::npos) << log;
        EXPECT_EQ(vtest::readFile(file), c.content);
    }
}

TEST_F(UploadTest, WithoutTheTemporaryFolderNothingIsRegistered) {
    fs::remove_all(temp());
    trRegisterRequestTakeoutDocument t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(reserve(s, 10, &t), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.result.v, "0");
    const std::string prefix = "User[kim name]: Can't create a temporary file '" + temp().string() + "/takeout_temp_";
    EXPECT_TRUE(t.resultText.v.starts_with(prefix)) << t.resultText.v;
    EXPECT_TRUE(t.resultText.v.ends_with("', for request takeout a domestic document")) << t.resultText.v;
    EXPECT_NE(log.find("ERROR:"), std::string::npos) << log;
    EXPECT_EQ(s.getTakeoutDomesticDocument(1), "");

    // An archive folder named with a trailing "/" gives the same place.
    fs::create_directories(temp());
    common.VornServerInfo.KelmSInfo.TakeoutArchivePath = archive().string() + "/";
    EXPECT_EQ(reserve(s, 0), 1);
    EXPECT_EQ(fs::path(s.getTakeoutDomesticDocument(1)).parent_path(), temp());
}

// A request takes an upload into the archive: later chunks find nothing to
// write to, and the connection's end leaves the archived copy alone while it
// removes the uploads no request took.
TEST_F(UploadTest, ArchivedUploadsStayAndTheRestGoWithTheConnection) {
    s.Init("127.0.0.1:10080", "127.0.0.1:4000");
    const int32_t taken = reserve(s, 13);
    const int32_t left = reserve(s, 3);
    const std::string upload = s.getTakeoutDomesticDocument(taken);
    trWriteRequestTakeoutDocument t;
    write(t, taken, 0, "from the desk", 13);
    ASSERT_EQ(t.result.v, "1");

    const std::string files = R"({"files":[{"path":"C:\\a.txt","location":"domestic","doc_id":")" +
                              std::to_string(taken) + R"("}]})";
    ASSERT_EQ(requestTakeoutDocuments(files, "", "r", "kim", &s).failure, "");
    const auto copies = archived();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(vtest::readFile(archive() / copies[0]), "from the desk");
    EXPECT_FALSE(fs::exists(upload));

    trWriteRequestTakeoutDocument late;
    write(late, taken, 0, "more", 4);
    EXPECT_EQ(late.resultText.v, "User[kim name]: Write a request takeout domestic document has failed: '" + upload +
                                     "' can't open again. error: No such file or directory");

    const std::string waiting = s.getTakeoutDomesticDocument(left);
    ASSERT_TRUE(fs::exists(waiting));
    s.Release();
    EXPECT_FALSE(fs::exists(waiting));
    EXPECT_TRUE(fs::is_empty(temp()));
    EXPECT_EQ(archived(), copies);
    EXPECT_EQ(vtest::readFile(archive() / copies[0]), "from the desk");
}

}  // namespace
}  // namespace vorn::takeouttest
