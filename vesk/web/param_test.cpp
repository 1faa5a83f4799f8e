/*
 * Checks parameter reading, answer writing and multipart uploads without a server. Requests are
 * built by hand, and the answers are read back from the Writer inside Param. The upload tests
 * drive a MultipartSink part by part as a body parser would, against a temporary folder, and then
 * look at the request it filled. Many tests run a table of cases and name the failing one in the
 * message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "testing/tempdir.h"
#include "vesk/web/multipart.h"
#include "vesk/web/web.h"

namespace {

using vesk::web::Param;
using vesk::web::Request;

// Fills only the method, the raw query and the form, so a test controls both parameter sources and
// can show which one is read.
Param paramFor(const std::string& method, const std::string& query, vesk::web::Values form = {}) {
    Request r;
    r.Method = method;
    r.RawQuery = query;
    r.Form = std::move(form);
    return Param(std::move(r));
}

TEST(GetParam, ReadsIntegersTheWayTheFormsWriteThem) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    // "0xFFFFFFFFFFFFFFFFFF" has 18 hex digits, 72 bits, and so ends at the limit. The last case
    // overflows too, but its final "x" is no digit, which makes the whole text malformed and the
    // result 0.
    const Case cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"017", 15},
        {"-12", -12},
        {"%2B12", 12},
        {"+12", 0},  // a "+" in a query is a blank
        {"12abc", 0},
        {"", 0},
        {"0", 0},
        {"-0x10", -16},
        {"0x", 0},
        {"08", 0},
        {" 5", 0},
        {"5 ", 0},
        {"--5", 0},
        {"1_000", 0},
        {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"0xFFFFFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()},
        {"0x99999999999999999999x", 0},  // malformed wins over out of range
    };
    for (const Case& c : cases) {
        Param p = paramFor("GET", "", {});
        // The text goes into the query unescaped, so it is decoded before it is parsed: "%2B12"
        // reaches the parser as "+12" and gives 12, while "+12" arrives as " 12" and gives 0.
        p.Request.RawQuery = "n=" + c.text;
        EXPECT_EQ(p.GetParamInt64("n"), c.value) << c.text;
        EXPECT_EQ(p.GetParamInt("n"), c.value) << c.text;
    }
}

TEST(GetParam, NarrowsIntegersToTheirLowBits) {
    // The values sit at the 32-bit edges: a has all 32 low bits set, c has one bit above them that
    // must be cut off, and d has only the top one of the 32, which is the sign bit.
    Param p = paramFor("GET", "a=4294967295&b=-1&c=0x100000005&d=2147483648");
    EXPECT_EQ(p.GetParamInt32("a"), -1);
    EXPECT_EQ(p.GetParamUint32("a"), 4294967295u);
    EXPECT_EQ(p.GetParamUint32("b"), 4294967295u);
    EXPECT_EQ(p.GetParamUint64("b"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(p.GetParamInt32("c"), 5);
    EXPECT_EQ(p.GetParamInt32("d"), std::numeric_limits<std::int32_t>::min());
}

TEST(GetParam, ReadsBooleans) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        Param p = paramFor("GET", std::string("b=") + yes);
        EXPECT_TRUE(p.GetParamBool("b")) << yes;
        EXPECT_TRUE(p.GetParamBoolDefault("b", false)) << yes;
    }
    // The accepted spellings are exact: "tRUE" has the wrong case and " 1" a leading blank, so
    // neither counts.
    for (const char* no : {"yes", "tRUE", "0", "false", "on", "", " 1"}) {
        Param p = paramFor("GET", std::string("b=") + no);
        EXPECT_FALSE(p.GetParamBool("b")) << no;
    }
    Param p = paramFor("GET", "y=yes&e=");
    EXPECT_FALSE(p.GetParamBoolDefault("y", true));  // unrecognised: false, not the default
    EXPECT_TRUE(p.GetParamBoolDefault("e", true));   // empty: the default
    EXPECT_TRUE(p.GetParamBoolDefault("absent", true));
    EXPECT_FALSE(p.GetParamBoolDefault("absent", false));
}

TEST(GetParam, SeesTheQueryForGetTheFormForPostAndNothingElse) {
    // Besides plain pairs, the query holds an empty value, a repeated key, a key with a broken
    // escape, a value cut off after "%4", a key without '=' and a pair with a semicolon. The
    // broken ones must vanish without harming their neighbours.
    Param get = paramFor("GET", "a=&c=1&c=2&sp=x+y%2Bz&%zz=1&bad=%4&k&semi=1;x=2");
    EXPECT_EQ(get.GetParamDefault("a", "dflt"), "");
    EXPECT_EQ(get.GetParamDefault("b", "dflt"), "dflt");
    EXPECT_EQ(get.GetParam("c"), "1");
    EXPECT_EQ(get.GetParam("sp"), "x y+z");
    EXPECT_EQ(get.GetParamDefault("bad", "dflt"), "dflt");
    EXPECT_EQ(get.GetParamDefault("k", "dflt"), "");
    EXPECT_EQ(get.GetParamDefault("semi", "dflt"), "dflt");
    get.Request.RawQuery = "c=3";  // parsed afresh at each call
    EXPECT_EQ(get.GetParam("c"), "3");

    // The form holds two values for f, of which the first is expected, and the query holds a q
    // that a POST must not see.
    Param post = paramFor("POST", "q=query", {{"f", {"form", "second"}}});
    EXPECT_EQ(post.GetParam("f"), "form");
    EXPECT_EQ(post.GetParam("q"), "");  // only what the handler parsed into the form counts

    for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS"}) {
        // Both sources hold an "a", so the empty answers prove that neither is read for these
        // methods.
        Param other = paramFor(method, "a=1", {{"a", {"2"}}});
        EXPECT_EQ(other.GetParam("a"), "") << method;
        EXPECT_EQ(other.GetParamDefault("a", "dflt"), "dflt") << method;
        EXPECT_EQ(other.GetParamInt64("a"), 0) << method;
    }
}

TEST(Answers, SendDocWritesSortedEscapedJsonWithANewline) {
    Param p;
    // The keys are set out of order, in the nested object too, so the sorted output cannot come
    // from insertion order.
    p.Ret["z"] = 1;
    p.Ret["a"] = "a<b>&c";
    p.Ret["m"] = {{"y", true}, {"b", nullptr}};
    EXPECT_TRUE(p.SendDoc());
    EXPECT_EQ(p.Writer.Status(), 200);
    EXPECT_EQ(p.Writer.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Writer.Body(), "{\"a\":\"a\\u003cb\\u003e\\u0026c\",\"m\":{\"b\":null,\"y\":true},\"z\":1}\n");
}

TEST(Answers, SuccessFailAndFailCode) {
    struct Case {
        std::function<bool(Param&)> call;
        std::string body;
        std::string logged;  // the warning's text, at the line of the call
    };
    int line = 0;
    // Each lambda stores __LINE__ on the same line as its call, because the warning names the line
    // of the call. Breaking such a line in two would make the expected number wrong. The "%s" in
    // the last message has to come out unchanged, which shows that the text is not used as a
    // format.
    const Case cases[] = {
        {[&](Param& p) { return line = __LINE__, p.Success(); }, "{\"message\":\"success\",\"result\":true}\n", ""},
        {[&](Param& p) { return line = __LINE__, p.Fail(""); }, "{\"message\":\"\",\"result\":false}\n", ""},
        {[&](Param& p) { return line = __LINE__, p.Fail("Login first!"); },
         "{\"message\":\"Login first!\",\"result\":false}\n", "Login first!"},
        {[&](Param& p) { return line = __LINE__, p.FailCode(-3, "gone 100%s"); },
         "{\"error\":-3,\"message\":\"gone 100%s\",\"result\":false}\n", "gone 100%s"},
    };
    for (const Case& c : cases) {
        Param p;
        // Warnings are expected on standard output, so capturing has to start before the call.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c.call(p));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.Writer.Body(), c.body);
        EXPECT_EQ(p.Writer.Header("Content-Type"), "application/json");
        if (c.logged.empty()) {
            EXPECT_EQ(out, "") << c.body;
        } else {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(out.rfind("WARNING:", 0), 0u) << out;
            // `line` was set while the case ran, so this has to be built after the call.
            const std::string where = "param_test.cpp:" + std::to_string(line) + ": ";
            EXPECT_NE(out.find(where + c.logged + "\n"), std::string::npos) << out;
        }
    }
}

TEST(Answers, SendDataSniffsAndCounts) {
    struct Case {
        std::string data;
        std::string type;
        std::string length;
    };
    // The PNG sample is given its length, 10, because it contains zero bytes, at which a plain C
    // string would end. Empty data still counts as text and gets a length of "0".
    const Case cases[] = {
        {"abc", "text/plain; charset=utf-8", "3"},
        {"", "text/plain; charset=utf-8", "0"},
        {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png", "10"},
    };
    for (const Case& c : cases) {
        Param p;
        EXPECT_TRUE(p.SendData(c.data));
        EXPECT_EQ(p.Writer.Header("Content-Type"), c.type);
        EXPECT_EQ(p.Writer.Header("Content-Length"), c.length);
        EXPECT_EQ(p.Writer.Body(), c.data);
    }
}

TEST(Answers, SendFileSendsTheWholeFileOrNothing) {
    vtest::TempDir dir;
    // At 100009 bytes the file is larger than the 65536-byte buffer in SendFile, so it takes more
    // than one read.
    const std::string pdf = "%PDF-1.4\n" + std::string(100000, 'x');
    vtest::writeFile(dir / "doc.pdf", pdf);
    Param p;
    EXPECT_TRUE(p.SendFile((dir / "doc.pdf").string()));
    EXPECT_EQ(p.Writer.Header("Content-Type"), "application/pdf");
    EXPECT_EQ(p.Writer.Header("Content-Length"), std::to_string(pdf.size()));
    EXPECT_EQ(p.Writer.Body(), pdf);

    // The two paths fail at different steps: the missing file cannot be opened, while a directory
    // opens for reading and fails at the first read. Neither may leave a header behind.
    for (const std::string& path : {(dir / "missing").string(), dir.str()}) {
        Param none;
        EXPECT_TRUE(none.SendFile(path));
        EXPECT_EQ(none.Writer.Status(), 200);
        EXPECT_TRUE(none.Writer.Headers().empty()) << path;
        EXPECT_EQ(none.Writer.Body(), "");
    }
}

TEST(Answers, SendErrorAddsTheReasonPhrase) {
    struct Case {
        int status;
        std::string text, body;
    };
    // 599 has no reason phrase and 500 is given no text; the separator stays in both cases.
    const Case cases[] = {
        {404, "x", "x - Not Found"},
        {400, "FILE_TOO_BIG", "FILE_TOO_BIG - Bad Request"},
        {500, "", " - Internal Server Error"},
        {599, "odd", "odd - "},
    };
    for (const Case& c : cases) {
        Param p;
        EXPECT_TRUE(p.SendError(c.status, c.text));
        EXPECT_EQ(p.Writer.Status(), c.status);
        EXPECT_EQ(p.Writer.Body(), c.body);
        EXPECT_EQ(p.Writer.Header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(Answers, HeadersAreFixedOnceTheAnswerHasBegun) {
    vesk::web::Writer w;
    w.SetHeader("X-A", "1");
    // Replaces the first value although the case differs, which is why one header is left at the
    // end.
    w.SetHeader("x-a", "2");
    // This write commits the answer with status 200, so the header and the status that follow are
    // ignored.
    w.Write("body");
    w.SetHeader("X-B", "late");
    w.WriteHeader(500);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("X-A"), "2");
    EXPECT_EQ(w.Headers().size(), 1u);
    EXPECT_EQ(w.Header("X-B"), "");
}

TEST(Uploads, FilesGoToTemporaryFilesInTheFolderGiven) {
    vtest::TempDir temp;
    Request r;
    r.Method = "POST";
    // Up to 1048576 bytes of files and 100 bytes of values, more than the parts below need, so no
    // limit interferes here.
    vesk::web::MultipartSink sink(r, temp.str(), 1 << 20, 100);
    ASSERT_TRUE(sink.begin("small", "a.txt", "text/plain"));
    ASSERT_TRUE(sink.content("12345"));
    ASSERT_TRUE(sink.begin("field", "", ""));
    // Two pieces of one part have to join into the single value "value".
    ASSERT_TRUE(sink.content("va"));
    ASSERT_TRUE(sink.content("lue"));
    // Beginning this part is what stores the field before it in the form.
    ASSERT_TRUE(sink.begin("big", "b.bin", "application/octet-stream"));
    ASSERT_TRUE(sink.content("abcdefgh"));
    ASSERT_TRUE(sink.content(std::string(70000, 'z')));
    // Has a file name but no part name, so it is skipped and the request ends up with two files,
    // not three.
    ASSERT_TRUE(sink.begin("", "nameless", ""));
    ASSERT_TRUE(sink.content("ignored"));
    sink.finish();
    EXPECT_FALSE(sink.tooLarge());

    ASSERT_EQ(r.Files.count("small"), 1u);
    EXPECT_EQ(r.Files.find("small")->second->ReadAll().value, "12345");
    const auto& big = r.Files.find("big")->second;
    // 8 bytes and 70000 more, counted over two appends.
    EXPECT_EQ(big->Size(), 70008u);
    EXPECT_EQ(big->FileName(), "b.bin");
    EXPECT_EQ(big->ReadAll().value, "abcdefgh" + std::string(70000, 'z'));
    EXPECT_EQ(r.Form.at("field"), std::vector<std::string>{"value"});
    EXPECT_EQ(r.Files.size(), 2u);
    // Unlinked: nothing under a name, and the disk is given back with the request.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

    // Set by hand because the sink does not touch it, and GetParamFile refuses a request without
    // it.
    r.Multipart = true;
    Param p(std::move(r));
    EXPECT_EQ(p.GetParamFile("small").value, "12345");
    EXPECT_EQ(p.GetParam("field"), "value");
    EXPECT_EQ(p.GetParamFile("none").err.text(), "http: no such file");
    // A request not marked as multipart gets the content-type error, even though the file is
    // missing as well.
    EXPECT_EQ(paramFor("POST", "").GetParamFile("small").err.text(),
              "request Content-Type isn't multipart/form-data");
}

TEST(Uploads, FilesAndFieldValuesHaveTheirLimits) {
    vtest::TempDir temp;
    {
        Request r;
        vesk::web::MultipartSink sink(r, temp.str(), 10, 10 << 20);
        ASSERT_TRUE(sink.begin("field", "", ""));
        // Exactly 10485760 bytes, the whole value allowance, must still pass; the single byte
        // after it must not. The much smaller file limit of 10 plays no part for a field.
        EXPECT_TRUE(sink.content(std::string(10 << 20, 'v')));
        EXPECT_FALSE(sink.content("!"));
        EXPECT_TRUE(sink.tooLarge());
    }
    {
        Request r;
        vesk::web::MultipartSink sink(r, temp.str(), 10, 10);
        ASSERT_TRUE(sink.begin("f", "a.bin", ""));
        // Ten bytes use up the file allowance exactly, so the next one is refused.
        EXPECT_TRUE(sink.content("0123456789"));
        EXPECT_FALSE(sink.content("!"));
        EXPECT_TRUE(sink.tooLarge());
    }
    {
        // No folder: no file is taken at all.
        Request r;
        vesk::web::MultipartSink sink(r, "", 0, 10);
        ASSERT_TRUE(sink.begin("field", "", ""));
        // The refusal comes as the file part begins, before any content, while the field ahead of
        // it was accepted.
        EXPECT_FALSE(sink.begin("f", "a.bin", ""));
        EXPECT_TRUE(sink.tooLarge());
    }
    {
        // A folder that cannot hold the file: a failure, not a size.
        Request r;
        vesk::web::MultipartSink sink(r, (temp / "missing").string(), 10, 10);
        // The open fails because the folder does not exist, so begin returns false with failure()
        // set, and the caller can tell this from a body that is too large.
        EXPECT_FALSE(sink.begin("f", "a.bin", ""));
        EXPECT_FALSE(sink.tooLarge());
        EXPECT_TRUE(sink.failure());
    }
}

}  // namespace
