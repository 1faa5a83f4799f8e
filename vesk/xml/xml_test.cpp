/*
 * Checks how XML is decoded into records, both from a string through Decode and from a file
 * through LoadXML. The record types at the top tie XML names to fields in bind; the tests decode
 * small documents into them, then compare the fields or the whole error text. A table of cases
 * covers the decoding rules, and separate tests cover boolean spellings, partly filled records,
 * files, size, nesting depth and paths that are not regular files. Records start with telling
 * values, so a field left alone can be told from one set to zero.
 */
#include "vesk/xml/xml.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "testing/tempdir.h"

namespace {

using vesk::xml::Binder;
using vesk::xml::Record;

struct Item : Record {
    std::string name;
    int n = 0;
    void bind(Binder& b) override {
        b.attr("name", name);
        b.attr("n", n);
    }
};

struct Section : Record {
    int port = 0;
    bool on = false;
    std::string path;
    // Counts the calls of defaults, so a test can show that a section missing from the document
    // never has them run: the count stays 0.
    int defaultsRun = 0;
    // Runs when a section element is met, before its attributes are stored. So <section on="1"/>
    // ends with port 10080 and path "logs", while port="9" path="" ends with 9 and an empty path.
    void defaults() override {
        port = 10080;
        path = "logs";
        ++defaultsRun;
    }
    void bind(Binder& b) override {
        b.attr("port", port);
        b.attr("on", on);
        b.attr("path", path);
    }
};

// The starting title and i are neither empty nor zero on purpose: i="" must give 0, while a
// missing i must leave -7. Zeroing them here would make those two cases look alike.
struct Root : Record {
    std::string title = "untouched";
    int i = -7;
    int64_t big = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    int16_t small = 0;
    double d = 0;
    bool flag = false;
    std::string note;
    Section section;
    std::vector<Item> items;
    std::vector<std::string> tags;
    // Names in the document that are not bound here, such as other="x" or an <unknown> element,
    // are skipped without an error.
    void bind(Binder& b) override {
        b.attr("title", title);
        b.attr("i", i);
        b.attr("big", big);
        b.attr("u", u);
        b.attr("u64", u64);
        b.attr("small", small);
        b.attr("d", d);
        b.attr("flag", flag);
        // Filled from the character data of a <note> child element, not from an attribute.
        b.text("note", note);
        b.child("section", section);
        b.list("item", items);
        b.list("tag", tags);
    }
};

// One row of the table. A row that expects an error carries a null check, because only its message
// is compared.
struct Case {
    const char* what;
    const char* document;
    const char* element;
    const char* error;  // "" for success, else the cause after the fixed text
    std::function<void(const Root&)> check;
};

const std::string source = "conf.xml";

// Messages are compared for equality, so this prefix must match Decode's letter for letter. It
// spells out conf.xml itself and has to change together with source.
std::string wrong(const std::string& cause) { return "The conf.xml has somethine wrong. " + cause; }

TEST(LoadXML, DecodingRules) {
    const Case cases[] = {
        {"attributes of every type", R"(<r title="a b" i=" -12 " big="-9000000000" u="4000000000" u64="18446744073709551615" small="-32768" d="2.5" flag="T"/>)",
         "r", "", [](const Root& r) {
             EXPECT_EQ(r.title, "a b");
             // The spaces around -12 in the document are dropped before the number is read.
             EXPECT_EQ(r.i, -12);
             EXPECT_EQ(r.big, -9000000000LL);
             // 4000000000 is above 2147483647, so it would not survive a detour through a signed
             // 32-bit integer.
             EXPECT_EQ(r.u, 4000000000u);
             EXPECT_EQ(r.u64, 18446744073709551615ull);
             EXPECT_EQ(r.small, -32768);
             EXPECT_DOUBLE_EQ(r.d, 2.5);
             EXPECT_TRUE(r.flag);
         }},
        {"empty attributes give zero values", R"(<r title="" i="" d="" flag="" u=""/>)", "r", "",
         [](const Root& r) {
             EXPECT_EQ(r.title, "");
             EXPECT_EQ(r.i, 0);
             EXPECT_EQ(r.d, 0);
             EXPECT_FALSE(r.flag);
         }},
        {"absent fields stay as they were", R"(<r other="x"><unknown a="1">text</unknown></r>)", "r", "",
         [](const Root& r) {
             EXPECT_EQ(r.title, "untouched");
             EXPECT_EQ(r.i, -7);
             // No section element was in the document, so its defaults must not have run either.
             EXPECT_EQ(r.section.defaultsRun, 0);
         }},
        {"another root leaves the record untouched", R"(<other title="x"/>)", "r", "",
         [](const Root& r) { EXPECT_EQ(r.title, "untouched"); }},
        {"name-space prefixes are ignored", R"(<ns:r xmlns:ns="urn:x" ns:title="p"><ns:note>n</ns:note></ns:r>)", "r", "",
         [](const Root& r) {
             EXPECT_EQ(r.title, "p");
             EXPECT_EQ(r.note, "n");
         }},
        {"names are case-sensitive", R"(<R title="x"/>)", "r", "", [](const Root& r) { EXPECT_EQ(r.title, "untouched"); }},
        {"nested wanted element is found", R"(<top><mid><r title="deep"/></mid></top>)", "r", "",
         [](const Root& r) { EXPECT_EQ(r.title, "deep"); }},
        {"every wanted element into one record, lists collect both",
         R"(<top><r title="one"><item name="a"/><tag>x</tag></r><r i="3"><item name="b" n="2"/><tag>y</tag></r></top>)",
         "r", "", [](const Root& r) {
             // The second r has no title, so the first one's value stays, while i comes from the
             // second.
             EXPECT_EQ(r.title, "one");
             EXPECT_EQ(r.i, 3);
             // An assertion, because the lines below index the list and must not run on a shorter
             // one. It leaves only this lambda.
             ASSERT_EQ(r.items.size(), 2u);
             EXPECT_EQ(r.items[0].name, "a");
             EXPECT_EQ(r.items[1].name, "b");
             EXPECT_EQ(r.items[1].n, 2);
             EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));
         }},
        {"a child record gets its defaults before its attributes", R"(<r><section on="1"/></r>)", "r", "",
         [](const Root& r) {
             EXPECT_EQ(r.section.port, 10080);
             EXPECT_EQ(r.section.path, "logs");
             EXPECT_TRUE(r.section.on);
         }},
        {"a given value replaces the default, empty gives zero", R"(<r><section port="9" path=""/></r>)", "r", "",
         [](const Root& r) {
             EXPECT_EQ(r.section.port, 9);
             EXPECT_EQ(r.section.path, "");
         }},
        {"character data with entities and CDATA", R"(<r><note>a &amp; <![CDATA[<b>]]></note></r>)", "r", "",
         [](const Root& r) { EXPECT_EQ(r.note, "a & <b>"); }},
        {"broken XML after a decoded element is not reported", R"(<top><r title="ok"/><broken></top>)", "r", "",
         [](const Root& r) { EXPECT_EQ(r.title, "ok"); }},
        {"a bad boolean fails", R"(<r flag="yes"/>)", "r", R"(attribute "flag": "yes" is not a boolean)", nullptr},
        {"a bad integer fails", R"(<r i="12abc"/>)", "r", R"(attribute "i": "12abc" is not an integer in range)", nullptr},
        {"an integer out of range fails", R"(<r small="40000"/>)", "r", R"(attribute "small": "40000" is not an integer in range)", nullptr},
        {"a negative unsigned fails", R"(<r u="-1"/>)", "r", R"(attribute "u": "-1" is not an unsigned integer in range)", nullptr},
        {"a bad number fails", R"(<r d="1,5"/>)", "r", R"(attribute "d": "1,5" is not a number)", nullptr},
        {"a bad value in a list item fails", R"(<r><item n="x"/></r>)", "r", R"(attribute "n": "x" is not an integer in range)", nullptr},
        {"broken XML before any wanted element fails", R"(<top><other></top><r title="x"/>)", "r",
         "XML syntax error on line 1: mismatched tag", nullptr},
        {"an empty document fails", "", "r", "XML syntax error on line 1: no element found", nullptr},
        {"a wanted element cut off by broken XML fails", "<r title=\"part\">\n<note>n</note>\n<x></r>", "r",
         "XML syntax error on line 3: mismatched tag", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each row, so values from one document can't satisfy the checks of the
        // next.
        Root r;
        vesk::Error err = vesk::xml::Decode(c.document, source, c.element, r);
        if (std::string(c.error).empty()) {
            EXPECT_FALSE(err) << err.text();
            // Calling an empty std::function throws, hence the test first.
            if (c.check) c.check(r);
        } else {
            EXPECT_EQ(err.text(), wrong(c.error));
        }
    }
}

TEST(LoadXML, BooleanSpellings) {
    struct B : Record {
        bool v = false;
        void bind(Binder& b) override { b.attr("v", v); }
    };
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
        B b;
        ASSERT_FALSE(vesk::xml::Decode(std::string("<b v=\"") + t + "\"/>", source, "b", b)) << t;
        EXPECT_TRUE(b.v) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False", ""}) {
        B b;
        // Starts as true, so a false afterwards proves the value was written, also for the empty
        // attribute.
        b.v = true;
        ASSERT_FALSE(vesk::xml::Decode(std::string("<b v=\"") + f + "\"/>", source, "b", b)) << f;
        EXPECT_FALSE(b.v) << f;
    }
    // Case is not simply ignored: "TRUE", "true" and "True" pass, but "tRUE" is refused.
    for (const char* bad : {"yes", "on", "tRUE", "2"}) {
        B b;
        EXPECT_TRUE(vesk::xml::Decode(std::string("<b v=\"") + bad + "\"/>", source, "b", b)) << bad;
    }
}

TEST(LoadXML, WhatFailedDecodingFilledStays) {
    Root r;
    // The title precedes i both in the document and in bind, so it is already stored when i fails.
    // Decoding does not roll it back.
    vesk::Error err = vesk::xml::Decode(R"(<r title="kept" i="bad"/>)", source, "r", r);
    EXPECT_TRUE(err);
    EXPECT_EQ(r.title, "kept");
}

TEST(LoadXML, ReadsFiles) {
    vtest::TempDir dir;
    const std::string file = (dir / "vornserver.conf").string();
    vtest::writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vorn_server>\n  <r title=\"from file\"/>\n</vorn_server>\n");
    Root r;
    EXPECT_FALSE(vesk::LoadXML(file, "r", r));
    EXPECT_EQ(r.title, "from file");

    const std::string missing = (dir / "missing.conf").string();
    // A file that can't be opened has its own message, without the fixed text used for bad
    // content.
    EXPECT_EQ(vesk::LoadXML(missing, "r", r).text(), "Can't open the file '" + missing + "'");

    vtest::writeFile(file, "<vorn_server><r flag=\"yes\"/></vorn_server>");
    // The message names the full path as it was passed in.
    EXPECT_EQ(vesk::LoadXML(file, "r", r).text(),
              "The " + file + R"( has somethine wrong. attribute "flag": "yes" is not a boolean)");
}

TEST(LoadXML, ReadsDocumentsLargerThanOneBuffer) {
    vtest::TempDir dir;
    const std::string file = (dir / "big.xml").string();
    std::string doc = "<top>";
    // The items take 17 to 21 bytes each, which makes a document of 408901 bytes. The count and
    // the last name together show that nothing was lost between reads.
    for (int i = 0; i < 20000; ++i) doc += "<item name=\"n" + std::to_string(i) + "\"/>";
    doc += "</top>";
    vtest::writeFile(file, doc);
    struct Top : Record {
        std::vector<Item> items;
        void bind(Binder& b) override { b.list("item", items); }
    } top;
    ASSERT_FALSE(vesk::LoadXML(file, "top", top));
    ASSERT_EQ(top.items.size(), 20000u);
    EXPECT_EQ(top.items.back().name, "n19999");
}

TEST(LoadXML, RefusesElementsNestedDeeperThanTheLimit) {
    // Builds depth nested elements on one line, with r as the second: nested(3) gives <e><r
    // title="deep"><e></e></r></e>. A depth below 2 would hold no r at all.
    auto nested = [](int depth) {
        std::string doc;
        for (int i = 0; i < depth; ++i) doc += i == 1 ? "<r title=\"deep\">" : "<e>";
        for (int i = depth - 1; i >= 0; --i) doc += i == 1 ? "</r>" : "</e>";
        return doc;
    };
    Root r;
    // The limit is inclusive: exactly MaxDepth levels still decode.
    EXPECT_FALSE(vesk::xml::Decode(nested(vesk::xml::MaxDepth), source, "r", r));
    EXPECT_EQ(r.title, "deep");
    // One level too many must already fail, and so must a depth far beyond it. The expected texts
    // spell out 1000 rather than take it from MaxDepth.
    for (int depth : {vesk::xml::MaxDepth + 1, 100000}) {
        Root deep;
        EXPECT_EQ(vesk::xml::Decode(nested(depth), source, "r", deep).text(),
                  wrong("elements nested deeper than 1000 on line 1"))
            << depth;
    }
    vtest::TempDir dir;
    const std::string file = (dir / "deep.xml").string();
    vtest::writeFile(file, nested(100000));
    EXPECT_EQ(vesk::LoadXML(file, "r", r).text(),
              "The " + file + " has somethine wrong. elements nested deeper than 1000 on line 1");
}

TEST(LoadXML, RefusesAnythingButARegularFileWithoutWaiting) {
    vtest::TempDir dir;
    const std::string fifo = (dir / "fifo.conf").string();
    // Opening a pipe for reading normally blocks until a writer comes, which is the wait this test
    // rules out.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.path().string();
    for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
        Root r;
        // Runs on its own thread so that a blocked load can be timed. With a deferred launch,
        // wait_for would never report ready. The captured path and r outlive the task, as get
        // below waits for it.
        auto done = std::async(std::launch::async, [&] { return vesk::LoadXML(path, "r", r); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Unblock the reader before failing.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // The non-blocking open succeeds only if a reader is there, and it releases a load
            // stuck on the pipe; otherwise w is -1. Without this step get below would hang instead
            // of letting the test fail.
            if (w >= 0) ::close(w);
            ADD_FAILURE() << path << " was waited on";
        }
        EXPECT_EQ(done.get().text(), "Can't open the file '" + path + "'");
        EXPECT_EQ(r.title, "untouched");
    }
}

}  // namespace
