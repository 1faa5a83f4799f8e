// Reading a request's archive copies back: the name and size (ATDI, RTD2) and
// chunks (RATD, RRTD), each checked afresh against the request's parties and
// status, and only ever inside the archive folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "testing/serverTr.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutDocument.h"
#include "vornserver/takeout/takeout_testing.h"
#include "vornserver/takeout/trGetApprovedTakeoutDocumentInfo.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentInfo.h"
#include "vornserver/takeout/trReadApprovedTakeoutDocument.h"
#include "vornserver/takeout/trReadRequestedTakeoutDocument.h"

namespace vorn::takeouttest {
namespace {

// The expected texts below spell out 501 and 77, so a change of these values must be carried into
// them.
constexpr int64_t approved = 501;
constexpr int64_t pending = 502;
constexpr int64_t rejected = 503;
// The hash SetUp gives the row of all three requests; 78 is used below as a hash without a row.
constexpr int64_t hash = 77;

// The answer's values copied out of a transaction, which ends with the helper that ran it.
struct infoAnswer {
    std::string result;
    std::string text;
    std::string fileName;
    int64_t size = 0;
};

// As infoAnswer, for a chunk read.
struct chunkAnswer {
    std::string result;
    std::string text;
    std::string buffer;
    int32_t bytesRead = 0;
};

// Sets up three requests of "kim" to "boss", one per status, whose file rows name the same
// ten-byte copy. The helpers run a transaction by its code and return its answer as plain values.
class ReadTest : public TakeoutTest {
protected:
    void SetUp() override {
        TakeoutTest::SetUp();
        copy = (archive() / "takeout_1.txt").string();
        // Each byte is the digit of its own offset, so an expected chunk can be read off: 3 bytes
        // from offset 2 are "234".
        vtest::writeFile(copy, "0123456789");
        // Status 2 is approved, 1 pending and 3 rejected.
        for (auto [id, status] : {std::pair{approved, 2}, std::pair{pending, 1}, std::pair{rejected, 3}}) {
            addRequest(id, "kim", "boss", status);
            addFileRow(id, hash, copy, "Sales/q1/report.txt", 1);
        }
    }

    // Both transactions are built but one is run; the cast gives the two branches their common
    // base type. Any code but "ATDI" takes the either-party transaction.
    static infoAnswer info(const std::string& code, const std::string& user, int64_t id, int64_t h = hash) {
        trGetApprovedTakeoutDocumentInfo approvedOnly;
        trGetRequestTakeoutDocumentInfo eitherParty;
        takeoutDocumentInfo& t = code == "ATDI" ? static_cast<takeoutDocumentInfo&>(approvedOnly) : eitherParty;
        run(t, code, user, {vtest::i64(id), vtest::i64(h)});
        return {t.result.v, t.resultText.v, t.fileName.v, t.size.v};
    }

    // Chooses like info: any code but "RATD" takes the either-party read.
    static chunkAnswer chunk(const std::string& code, const std::string& user, int64_t id, int64_t offset,
                             int32_t count, int64_t h = hash) {
        trReadApprovedTakeoutDocument approvedOnly;
        trReadRequestedTakeoutDocument eitherParty;
        takeoutDocumentRead& t = code == "RATD" ? static_cast<takeoutDocumentRead&>(approvedOnly) : eitherParty;
        run(t, code, user, {vtest::i64(id), vtest::i64(h), vtest::i64(offset), vtest::i32(count)});
        return {t.result.v, t.resultText.v, t.buffer.v, t.bytesRead.v};
    }

    // A new session for each run, so no answer can lean on an earlier one. What runTr returns is
    // apart from the answer: refused requests must return true here as well.
    static void run(base& t, const std::string& code, const std::string& user,
                    std::initializer_list<vtest::reqValue> values) {
        session s;
        s.userID = user;
        EXPECT_TRUE(vtest::runTr(t, s, code, values));
    }

    // The path all three requests' rows name; a test that removes the file takes it from all of
    // them.
    std::string copy;
};

// Who may ask what: ATDI and RATD only the requester of an approved request,
// RTD2 and RRTD either party at any status. Each refusal at its level.
TEST_F(ReadTest, PartiesAndStatus) {
    struct Case {
        std::string code;
        std::string user;
        int64_t id;
        int64_t hash;
        std::string text;  // "success", or the refusal after "User[<name>]: "
        // The marker the log must hold, or null when the request is to succeed; the checks below
        // derive the whole expected answer from it.
        const char* level;
    };
    // The same refusal may differ by code: a request that is not approved is an error for ATDI but
    // a warning for RATD, and an unknown request names its error in ATDI but not in RATD.
    const Case cases[] = {
        {"ATDI", "kim", approved, hash, "success", nullptr},
        {"ATDI", "boss", approved, hash, "The request wasn't requested by you", "ERROR:"},
        {"ATDI", "kim", pending, hash, "The request not approved", "ERROR:"},
        {"ATDI", "kim", rejected, hash, "The request not approved", "ERROR:"},
        {"ATDI", "kim", 999, hash, "Can't find the request information: error: no such request", "ERROR:"},
        {"ATDI", "kim", approved, 78,
         "Can't found the information of the approved takeout document. Takeout ID = 501, hash = 78. error: no such "
         "document",
         "ERROR:"},
        {"RTD2", "kim", approved, hash, "success", nullptr},
        {"RTD2", "kim", pending, hash, "success", nullptr},
        {"RTD2", "boss", pending, hash, "success", nullptr},
        {"RTD2", "boss", rejected, hash, "success", nullptr},
        {"RTD2", "other", approved, hash,
         "Can't provide the takeout requestion information because you are not a approver or requester of the "
         "requestion. takeout_id = 501",
         "WARNING:"},
        {"RTD2", "kim", 999, hash,
         "Can't provide the takeout requestion information because you are not a approver or requester of the "
         "requestion. takeout_id = 999",
         "WARNING:"},
        {"RATD", "kim", approved, hash, "success", nullptr},
        {"RATD", "boss", approved, hash, "The request wasn't requested by you", "WARNING:"},
        {"RATD", "kim", pending, hash, "The request not approved", "WARNING:"},
        {"RATD", "kim", rejected, hash, "The request not approved", "WARNING:"},
        {"RATD", "kim", 999, hash, "Can't find the request information", "WARNING:"},
        {"RATD", "kim", approved, 78, "Can't find the approved file", "WARNING:"},
        {"RRTD", "kim", approved, hash, "success", nullptr},
        {"RRTD", "boss", approved, hash, "success", nullptr},
        {"RRTD", "kim", pending, hash, "success", nullptr},
        {"RRTD", "boss", rejected, hash, "success", nullptr},
        {"RRTD", "other", approved, hash, "You have no right to read this document", "WARNING:"},
        {"RRTD", "kim", 999, hash, "Can't find the request information", "WARNING:"},
        {"RRTD", "boss", approved, 78, "Can't find the requested file", "WARNING:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " by " + c.user + " of " + std::to_string(c.id) + "/" + std::to_string(c.hash));
        // The user's display name in the test data is the ID followed by " name".
        const std::string expected = c.level ? "User[" + c.user + " name]: " + c.text : c.text;
        // The log is written to standard output, so it is captured around the request.
        testing::internal::CaptureStdout();
        if (c.code == "ATDI" || c.code == "RTD2") {
            const infoAnswer a = info(c.code, c.user, c.id, c.hash);
            EXPECT_EQ(a.text, expected);
            EXPECT_EQ(a.result, c.level ? "0" : "1");
            EXPECT_EQ(a.fileName, c.level ? "" : "report.txt");
            EXPECT_EQ(a.size, c.level ? 0 : 10);
        } else {
            // Offset 2 and count 3 lie inside the ten bytes, so a permitted read gives "234" in
            // full.
            const chunkAnswer a = chunk(c.code, c.user, c.id, 2, 3, c.hash);
            EXPECT_EQ(a.text, expected);
            EXPECT_EQ(a.result, c.level ? "0" : "1");
            EXPECT_EQ(a.buffer, c.level ? "" : "234");
            EXPECT_EQ(a.bytesRead, c.level ? 0 : 3);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.level) {
            // The refusal must reach the log with the same text the client gets.
            EXPECT_NE(log.find(c.level), std::string::npos) << log;
            EXPECT_NE(log.find(expected), std::string::npos) << log;
        } else {
            // A permitted request must log nothing.
            EXPECT_EQ(log, "");
        }
    }
}

// A client reads a copy in chunks until it has its size or the end-of-file
// refusal; what a client asks is cut to one frame's worth.
TEST_F(ReadTest, Chunks) {
    const std::string big = (archive() / "takeout_2").string();
    // Five bytes more than one chunk may hold, so it takes two reads: 1100000 bytes and then 5.
    vtest::writeFile(big, std::string(takeoutChunkMax + 5, 'b'));
    addFileRow(approved, 88, big, "Sales/big", 2);
    // One text serves both the end of the file and a count below 1, since both come down to no
    // bytes read.
    const std::string ended = "User[kim name]: Read failed: '" + copy + "' can't read any bytes more";
    struct Case {
        const char* name;
        int64_t offset;
        int32_t count;
        std::string text;
        std::string buffer;
        const char* level;
    };
    // From offset 8 two bytes are left of ten, so a count of 4 gives "89" and still succeeds; from
    // offset 10 nothing is left and the read is refused. The offset 1 << 40 does not fit 32 bits,
    // so a narrowed offset would show up as a wrong answer.
    const Case cases[] = {
        {"the first chunk", 0, 4, "success", "0123", nullptr},
        {"the last partial chunk", 8, 4, "success", "89", nullptr},
        {"at the size", 10, 4, ended, "", "WARNING:"},
        {"past the size", 11, 4, ended, "", "WARNING:"},
        {"far past the size", int64_t{1} << 40, 4, ended, "", "WARNING:"},
        {"nothing asked", 0, 0, ended, "", "WARNING:"},
        {"a negative count", 0, -1, ended, "", "WARNING:"},
        {"more than a frame holds", 0, 2000000000, "success", "0123456789", nullptr},
        {"a negative offset", -1, 4,
         "User[kim name]: Read failed: '" + copy + "' can't move file pointer to given position -1", "", "CRITICAL:"},
    };
    for (const std::string code : {"RATD", "RRTD"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(code + ": " + c.name);
            testing::internal::CaptureStdout();
            // "kim" requested the approved request, so both codes let the read through and the
            // cases test the chunk alone.
            const chunkAnswer a = chunk(code, "kim", approved, c.offset, c.count);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_EQ(a.text, c.text);
            EXPECT_EQ(a.result, c.level ? "0" : "1");
            EXPECT_EQ(a.buffer, c.buffer);
            // Holds for refusals too, where the buffer is empty and the count must be 0.
            EXPECT_EQ(a.bytesRead, static_cast<int32_t>(c.buffer.size()));
            if (c.level) {
                EXPECT_NE(log.find(c.level), std::string::npos) << log;
            }
        }
        // Asks for far more than the cap and the file's size; the answer stops at takeoutChunkMax,
        // which shows the cap and not the end of the file at work.
        const chunkAnswer most = chunk(code, "kim", approved, 0, 2000000000, 88);
        EXPECT_EQ(most.result, "1") << most.text;
        EXPECT_EQ(most.bytesRead, takeoutChunkMax);
        EXPECT_EQ(most.buffer, std::string(takeoutChunkMax, 'b'));
        // Goes on at the offset the first read reached, as a client would, and gets the five bytes
        // left.
        const chunkAnswer rest = chunk(code, "kim", approved, takeoutChunkMax, takeoutChunkMax, 88);
        EXPECT_EQ(rest.buffer, "bbbbb");
    }
}

// A copy that is gone: ATDI and RTD2 still name the file; an unknown hash in
// RTD2 leaves both the path and the name empty.
TEST_F(ReadTest, MissingCopies) {
    // No row, so no path to name: RTD2 puts '' in its missing-file text. ATDI answers an unknown
    // hash with a text of its own, tested in PartiesAndStatus.
    infoAnswer a = info("RTD2", "kim", approved, 78);
    EXPECT_EQ(a.result, "0");
    EXPECT_EQ(a.fileName, "");
    EXPECT_TRUE(a.text.starts_with("User[kim name]: Can't find the requested takeout document file ''. Takeout ID = "
                                   "501, hash = 78. error: "))
        << a.text;

    // The file rows stay, so the logical path can still be read while the copy cannot.
    fs::remove(copy);
    // The common end of both texts, with the system's own message for a missing file.
    const std::string tail = "'. Takeout ID = 501, hash = 77. error: No such file or directory";
    testing::internal::CaptureStdout();
    a = info("ATDI", "kim", approved);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:"), std::string::npos);
    EXPECT_EQ(a.text, "User[kim name]: Can't find the approved takeout document file '" + copy + tail);
    EXPECT_EQ(a.fileName, "report.txt");
    EXPECT_EQ(a.size, 0);
    a = info("RTD2", "boss", approved);
    EXPECT_EQ(a.text, "User[boss name]: Can't find the requested takeout document file '" + copy + tail);
    EXPECT_EQ(a.fileName, "report.txt");
    // The chunk reads refuse with a shorter text that names neither the path nor the error.
    EXPECT_EQ(chunk("RATD", "kim", approved, 0, 4).text, "User[kim name]: Can't access the approved file");
    EXPECT_EQ(chunk("RRTD", "kim", approved, 0, 4).text, "User[kim name]: Can't access the requested file");
}

// A row that names a file outside the archive folder (by "..", by a link, or
// plainly elsewhere), or no regular file, opens nothing.
TEST_F(ReadTest, OnlyCopiesInsideTheArchiveFolder) {
    const fs::path outside = tmp / "outside.txt";
    // Six bytes, as many as the chunk reads below ask for, so a leak would show the whole word.
    vtest::writeFile(outside, "secret");
    fs::create_symlink(outside, archive() / "takeout_link");
    // A plain open of a FIFO for reading waits until there is a writer, and there is none here: a
    // read that did not guard against this would hang the test.
    ASSERT_EQ(::mkfifo((archive() / "takeout_fifo").c_str(), 0600), 0);
    struct Case {
        int64_t hash;
        std::string path;
        bool lookedUp;  // ATDI and RTD2 find it (only the FIFO)
    };
    // Hash 93 names a folder whose name merely begins like the archive folder's, with an "x" after
    // it. It must be refused, so comparing the paths as bare text prefixes is not enough.
    const Case cases[] = {
        {90, outside.string(), false},
        {91, (archive() / "../outside.txt").string(), false},
        {92, (archive() / "takeout_link").string(), false},
        {93, archive().string() + "x/takeout_1.txt", false},
        {94, (archive() / "takeout_fifo").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        addFileRow(approved, c.hash, c.path, "Sales/x.txt", 1);
        // Stops before the error's own words, which this test leaves open.
        const std::string where = "'" + c.path + "'. Takeout ID = 501, hash = " + std::to_string(c.hash) + ". error: ";
        for (const std::string code : {"ATDI", "RTD2"}) {
            const infoAnswer a = info(code, "kim", approved, c.hash);
            // The name comes from the row's logical path and is set before the copy is looked at,
            // so it is there even when the copy is refused.
            EXPECT_EQ(a.fileName, "x.txt");
            // The FIFO lies inside the folder, so its name and size are answered; it is the read
            // below that refuses it.
            EXPECT_EQ(a.result, c.lookedUp ? "1" : "0");
            if (!c.lookedUp) {
                EXPECT_NE(a.text.find(where), std::string::npos) << a.text;
            }
        }
        for (const std::string code : {"RATD", "RRTD"}) {
            // All five rows, the FIFO's included, get the same refusal, and no bytes come with it.
            const chunkAnswer a = chunk(code, "kim", approved, 0, 6, c.hash);
            EXPECT_EQ(a.text, code == "RATD" ? "User[kim name]: Can't access the approved file"
                                             : "User[kim name]: Can't access the requested file");
            EXPECT_EQ(a.buffer, "");
        }
    }
}

}  // namespace
}  // namespace vorn::takeouttest
