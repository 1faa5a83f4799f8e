#include "vesk/pdf/pdf.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/fakebin.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/log/log.h"
#include "vesk/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The converter as the office suite behaves: writes <outdir><name>.pdf and
// says so. Arguments: libreoffice --headless --convert-to pdf --outdir DIR DOC.
const char* const convertHook = R"(name=${7##*/}; name=${name%.*}
printf 'PDF of %s\n' "$7" > "$6$name.pdf"
echo "convert $7 -> $6$name.pdf using filter : writer_pdf_Export")";

// Lists the running fake as the office worker would appear in "ps -ef", then
// waits for ever (until killed).
const char* const hangingHook =
    R"(echo "kelm $$ 1 0 09:30 ? 00:00:01 /usr/lib/libreoffice/program/soffice.bin --headless --convert-to pdf --outdir $6 $7" >> "$dir/ps.out"
exec sleep 30)";

const char* const psHeader = "UID          PID    PPID  C STIME TTY          TIME CMD\n";

// Polls a few milliseconds at a time until `done` holds (at most 10 s).
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

bool gone(int pid) {
    return eventually([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string p, name, state;
        return !(stat >> p >> name >> state) || state == "Z";
    });
}

// Hidden folders the converter worked in that are still there.
std::vector<std::string> workFolders(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".pdf-")) found.push_back(e.path().string());
    }
    return found;
}

class ConvertTest : public ::testing::Test {
protected:
    vtest::FakeBin fakes;
    vtest::TempDir dir;

    void SetUp() override {
        fakes.program("xvfb-run", "");
        fakes.hook("xvfb-run", convertHook);
        fakes.program("ps", psHeader);
        fs::create_directories(dir / "a/b");
        vtest::writeFile(dir / "a/b/report.docx", "document");
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(ConvertTest, ConvertsIntoTheDocumentsFolder) {
    auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, path("a/b/report.pdf"));
    EXPECT_EQ(vtest::readFile(r.value), "PDF of " + path("a/b/report.docx") + "\n");

    auto calls = fakes.calls("xvfb-run");
    ASSERT_EQ(calls.size(), 1u);
    const Args& args = calls[0].args;
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(Args(args.begin(), args.begin() + 5), (Args{"libreoffice", "--headless", "--convert-to", "pdf", "--outdir"}));
    // It works in a fresh folder beside the document, removed afterwards.
    EXPECT_TRUE(args[5].starts_with(path("a/b/.pdf-"))) << args[5];
    EXPECT_TRUE(args[5].ends_with("/"));
    EXPECT_EQ(args[6], path("a/b/report.docx"));
    EXPECT_TRUE(workFolders(dir / "a/b").empty());
}

TEST_F(ConvertTest, RelativeTargetsAndTargetsWithoutExtension) {
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = vesk::pdf::ConvertSelf("a/b/report.docx", 30);
    EXPECT_EQ(r.value, "a/b/report.pdf");
    vtest::writeFile(dir / "plain", "x");
    auto bare = vesk::pdf::ConvertSelf("plain", 30);
    EXPECT_EQ(bare.value, "plain.pdf");
    EXPECT_TRUE(fs::exists(dir / "plain.pdf"));
    EXPECT_TRUE(workFolders(dir.path()).empty());
    fs::current_path(old);
    ASSERT_TRUE(r.ok()) << r.err.text();
    ASSERT_TRUE(bare.ok()) << bare.err.text();
}

TEST_F(ConvertTest, AnErrorInTheOutputFailsWithTheWholeOutput) {
    vtest::writeFile(dir / "a/b/report.pdf", "the earlier PDF");
    const std::string outputs[] = {
        "Error: source file could not be loaded\n",
        "convert a -> b using filter : writer_pdf_Export\nGeneral ERROR in the filter\n",
        "javaldx: failed, terror\n",
    };
    for (const std::string& output : outputs) {
        // The converter even leaves a PDF: the output still decides.
        fakes.hook("xvfb-run", std::string(convertHook) + "\nprintf '%s' '" + output + "'");
        auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.value.empty());
        EXPECT_EQ(r.err.text(), "Can't convert the document to PDF. convert " + path("a/b/report.docx") + " -> " +
                                    fakes.calls("xvfb-run").back().args[5] +
                                    "report.pdf using filter : writer_pdf_Export\n" + output);
    }
    // A failed conversion leaves the earlier PDF as it was.
    EXPECT_EQ(vtest::readFile(dir / "a/b/report.pdf"), "the earlier PDF");
    EXPECT_TRUE(workFolders(dir / "a/b").empty());
}

TEST_F(ConvertTest, FailureStatusOrNoPdfIsAFailure) {
    fakes.hook("xvfb-run", std::string(convertHook) + "\nexit 1");
    auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    EXPECT_TRUE(r.err.text().starts_with("Can't convert the document to PDF. convert ")) << r.err.text();
    EXPECT_TRUE(r.err.text().ends_with("writer_pdf_Export\nexit status 1")) << r.err.text();
    EXPECT_FALSE(fs::exists(dir / "a/b/report.pdf"));

    fakes.hook("xvfb-run", "true");
    r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    EXPECT_EQ(r.err.text(), "Can't convert the document to PDF. No PDF file was made");
    EXPECT_TRUE(workFolders(dir / "a/b").empty());
}

TEST_F(ConvertTest, AConverterThatCannotStartIsAFailure) {
    fs::remove(fakes.dir() / "xvfb-run");
    const std::string saved = ::getenv("PATH");
    ::setenv("PATH", fakes.dir().c_str(), 1);  // no real one either
    auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.err.text(), "Can't convert the document to PDF. exec: \"xvfb-run\": No such file or directory");
    EXPECT_TRUE(workFolders(dir / "a/b").empty());
}

TEST_F(ConvertTest, APdfIsNeverConvertedOntoItself) {
    vtest::writeFile(dir / "a/b/doc.pdf", "original");
    auto r = vesk::pdf::ConvertSelf(path("a/b/doc.pdf"), 30);
    EXPECT_EQ(r.err.text(), "Can't convert the document to PDF. The PDF would replace the document itself");
    EXPECT_TRUE(fakes.calls("xvfb-run").empty());
    EXPECT_EQ(vtest::readFile(dir / "a/b/doc.pdf"), "original");
}

TEST_F(ConvertTest, ATimeOutKillsTheConverter) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 1, 10, 0, 0));
    vesk::ScopedClock scoped(clock);
    fakes.hook("xvfb-run", hangingHook);
    auto pending = std::async(std::launch::async, [&] { return vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30); });
    ASSERT_TRUE(fakes.waitForCalls("xvfb-run", 1));
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(29s);
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);  // not yet
    clock->advance(2s);
    auto r = pending.get();
    EXPECT_EQ(r.err.text(), "timeout");
    EXPECT_TRUE(r.value.empty());

    EXPECT_TRUE(gone(fakes.calls("xvfb-run")[0].pid));
    auto ps = fakes.calls("ps");
    ASSERT_EQ(ps.size(), 1u);  // the worker was looked for
    EXPECT_EQ(ps[0].args, Args{"-ef"});
    EXPECT_TRUE(eventually([&] { return workFolders(dir / "a/b").empty(); }));
    EXPECT_FALSE(fs::exists(dir / "a/b/report.pdf"));
}

TEST_F(ConvertTest, ATimeLimitOfZeroTimesOutAtOnce) {
    fakes.hook("xvfb-run", hangingHook);
    auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 0);
    EXPECT_EQ(r.err.text(), "timeout");
    // The converter, if it got to start, does not outlive the call by much.
    EXPECT_TRUE(eventually([&] { return workFolders(dir / "a/b").empty(); }));
    for (const auto& call : fakes.calls("xvfb-run")) EXPECT_TRUE(gone(call.pid));
}

TEST_F(ConvertTest, ALateResultIsDropped) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 1, 10, 0, 0));
    vesk::ScopedClock scoped(clock);
    vtest::writeFile(dir / "a/b/report.pdf", "the earlier PDF");
    // The converter makes its PDF and ends well, but a helper it left in
    // another session keeps its output open until the test opens the gate:
    // the result arrives after the time limit.
    fakes.hook("xvfb-run", std::string(convertHook) +
                               "\nsetsid sh -c 'while [ ! -e \"$1\" ]; do sleep 0.002; done' gate \"$dir/gate\" &");
    auto pending = std::async(std::launch::async, [&] { return vesk::pdf::ConvertSelf(path("a/b/report.docx"), 5); });
    ASSERT_TRUE(fakes.waitForCalls("xvfb-run", 1));
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(6s);
    EXPECT_EQ(pending.get().err.text(), "timeout");

    vtest::writeFile(fakes.dir() / "gate", "");
    EXPECT_TRUE(eventually([&] { return workFolders(dir / "a/b").empty(); }));
    EXPECT_EQ(vtest::readFile(dir / "a/b/report.pdf"), "the earlier PDF");
}

TEST_F(ConvertTest, ConversionsTakeTurns) {
    // A second converter on the same display at the same time would fail.
    fakes.hook("xvfb-run", std::string(R"(if [ -e "$dir/busy" ]; then echo "Error: display in use"; exit 1; fi
touch "$dir/busy"; sleep 0.01; rm "$dir/busy"
)") + convertHook);
    std::vector<std::future<vesk::Result<std::string>>> runs;
    for (const char* name : {"one.docx", "two.docx", "three.docx"}) {
        vtest::writeFile(dir / name, name);
        runs.push_back(std::async(std::launch::async, [this, name] { return vesk::pdf::ConvertSelf(path(name), 30); }));
    }
    for (auto& run : runs) {
        auto r = run.get();
        EXPECT_TRUE(r.ok()) << r.err.text();
    }
    EXPECT_TRUE(fs::exists(dir / "one.pdf") && fs::exists(dir / "two.pdf") && fs::exists(dir / "three.pdf"));
}

TEST_F(ConvertTest, ATimeOutWhileWaitingForTheTurnNeverStartsTheConverter) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 1, 10, 0, 0));
    vesk::ScopedClock scoped(clock);
    fakes.hook("xvfb-run", hangingHook);
    vtest::writeFile(dir / "a/b/second.docx", "x");
    auto first = std::async(std::launch::async, [&] { return vesk::pdf::ConvertSelf(path("a/b/report.docx"), 100); });
    ASSERT_TRUE(fakes.waitForCalls("xvfb-run", 1));
    auto second = std::async(std::launch::async, [&] { return vesk::pdf::ConvertSelf(path("a/b/second.docx"), 1); });
    ASSERT_TRUE(clock->waitForSleepers(2));
    clock->advance(2s);
    EXPECT_EQ(second.get().err.text(), "timeout");
    clock->advance(100s);
    EXPECT_EQ(first.get().err.text(), "timeout");
    EXPECT_TRUE(eventually([&] { return workFolders(dir / "a/b").empty(); }));
    EXPECT_EQ(fakes.calls("xvfb-run").size(), 1u);
}

TEST_F(ConvertTest, WritesTraceLines) {
    vesk::log::resetForTests();
    vtest::TempDir logs;
    vesk::InitLog(logs.str(), vesk::EnableAllLogs, 0, false);
    auto r = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    fakes.hook("xvfb-run", "echo Error: no");
    auto failed = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 30);
    fakes.hook("xvfb-run", hangingHook);
    auto late = vesk::pdf::ConvertSelf(path("a/b/report.docx"), 0);
    vesk::log::resetForTests();
    EXPECT_TRUE(eventually([&] { return workFolders(dir / "a/b").empty(); }));
    ASSERT_TRUE(r.ok()) << r.err.text();
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(logs.path())) {
        if (e.is_regular_file()) text += vtest::readFile(e.path());
    }
    const std::string outdir = fakes.calls("xvfb-run")[0].args[5];
    const std::string target = path("a/b/report.docx");
    for (const std::string& expected : {
             "Execute: xvfb-run libreoffice --headless --convert-to pdf --outdir " + outdir + " " + target,
             "Returned by Execute: convert " + target + " -> " + outdir + "report.pdf",
             "The converting document '" + target + "' to PDF has been succeed",
             "The converting document '" + target + "' to PDF has been failed",
             "Timeout occurred for converting the document '" + target +
                 "' to PDF. Now try to kill the converting process",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
    }
}

class KillProcessTest : public ::testing::Test {
protected:
    vtest::FakeBin fakes;
};

TEST_F(KillProcessTest, KillsOnlyTheWorkerOfThisDocument) {
    fakes.hook("worker", "exec sleep 30");
    auto worker = vesk::process::Child::start({"worker", {}});
    ASSERT_TRUE(worker.ok());
    const std::string pid = std::to_string(worker.value.pid());
    const std::string program = " 1 0 09:30 ? 00:00:01 /usr/lib/libreoffice/program/soffice.bin --headless "
                                "--convert-to pdf --outdir ";
    fakes.program("ps", std::string(psHeader) +
                            // Decoys (with a process number nobody has): another folder, another
                            // document, a document with a blank (fields shift), another program.
                            "kelm 999999999" + program + "/other/ /d/report.docx\n" +
                            "kelm 999999999" + program + "/d/ /d/other.docx\n" +
                            "kelm 999999999" + program + "/d/ /d/my report.docx\n" +
                            "kelm 999999999 1 0 09:30 ? 00:00:01 /usr/bin/soffice.bin.sh --headless --convert-to pdf "
                            "--outdir /d/ /d/report.docx\n" +
                            "kelm " + pid + program + "/d/ /d/report.docx\n");
    EXPECT_EQ(vesk::pdf::killProcess("/d/", "my report.docx").text(),
              "Can't find the process 'soffice.bin' with '/d/my report.docx'");
    EXPECT_EQ(vesk::pdf::killProcess("/d", "report.docx").text(),
              "Can't find the process 'soffice.bin' with '/d/report.docx'");
    EXPECT_FALSE(worker.value.tryWait().has_value());

    EXPECT_FALSE(vesk::pdf::killProcess("/d/", "report.docx"));
    EXPECT_EQ(worker.value.wait().signal, SIGKILL);
    EXPECT_EQ(fakes.calls("ps").back().args, Args{"-ef"});
}

TEST_F(KillProcessTest, NoWorkerListedIsGrepsFailure) {
    fakes.program("ps", std::string(psHeader) + "root 1 0 0 09:00 ? 00:00:01 /sbin/init\n");
    EXPECT_EQ(vesk::pdf::killProcess("/d/", "report.docx").text(), "exit status 1");
}

}  // namespace
