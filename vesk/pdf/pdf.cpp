/*
 * Converts one document to PDF by running the office suite on a detached worker thread while the
 * caller waits up to a time limit. ConvertSelf makes a fresh folder beside the document, starts
 * the worker and sleeps until the result arrives or time runs out. The worker waits its turn on a
 * process-wide lock, runs the converter into that folder, then moves the PDF next to the document.
 * Both sides meet in a shared Handoff whose mutex decides the race: either the outcome is
 * published first, or the caller marks the job abandoned and kills the converter.
 */
#include "vesk/pdf/pdf.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/command/command.h"
#include "vesk/files/files.h"
#include "vesk/log/log.h"
#include "vesk/process/process.h"
#include "vesk/util/path.h"

namespace vesk::pdf {

namespace {

// Held by the conversion that runs the office suite: they share one virtual
// display and one office profile.
std::mutex converterTurn;

// Callers that fill an Outcome take only the text from this, and ConvertSelf wraps that text again
// unchanged, so the prefix appears once.
ErrorString failure(const std::string& detail) {
    return ErrorString{fmt::sprintf("Can't convert the document to PDF. %s", detail)};
}

// The converter's output followed by why it failed.
std::string withReason(const std::string& output, const std::string& reason) {
    if (output.empty()) return reason;
    return output + (output.ends_with("\n") ? "" : "\n") + reason;
}

bool mentionsError(const std::string& output) {
    for (const std::string& line : command::parse::Lines(output)) {
        std::string lower = line;
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // bytes of UTF-8 text can be where char is signed.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("error") != std::string::npos) return true;
    }
    return false;
}

std::string lastElement(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the worker hands over to the waiting call, once and whole.
struct Outcome {
    bool success = false;
    std::string message;
    std::string pdfPath;
};

// Owned jointly by the caller and the detached worker, so it outlives whichever leaves first. The
// mutex guards abandoned, running and outcome.
struct Handoff {
    std::mutex mutex;
    bool abandoned = false;            // the caller timed out: a late result is dropped
    process::Child* running = nullptr;  // the converter while it runs, for the time-out kill
    std::optional<Outcome> outcome;
    std::stop_source done;
};

struct Job {
    std::string target;
    std::string outdir;  // the fresh folder the converter writes into, with its trailing "/"
    std::string pdfInOutdir;
    std::string pdfPath;
};

// Runs the converter and judges its run; publishes nothing.
Outcome convert(Handoff& handoff, const Job& job) {
    Trace.Printf("Execute: xvfb-run libreoffice --headless --convert-to pdf --outdir %s %s", job.outdir, job.target);
    process::Command command{"xvfb-run", {"libreoffice", "--headless", "--convert-to", "pdf", "--outdir", job.outdir,
                                          job.target}};
    // Its own process group, so a time-out reaches the virtual X server and the
    // office processes it started, not only xvfb-run.
    command.ownProcessGroup = true;
    auto started = process::Child::start(command, process::Stdio::null(), process::Stdio::pipe());
    if (!started.ok()) return {false, failure(started.err.text()).Cause, ""};
    process::Child& child = started.value;
    {
        // The time-out may strike after work checked the flag but before the child was registered
        // here. The caller then saw a null running and killed nothing, so the kill has to happen
        // on this side.
        std::lock_guard lock(handoff.mutex);
        if (handoff.abandoned) child.signal(SIGKILL);
        handoff.running = &child;
    }
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    Result<std::string> read = process::readAll(child.stdoutPipe().get());
    process::ExitStatus status = child.wait();
    {
        // The pointer refers to a local of this function, so it must be cleared under the lock
        // before returning.
        std::lock_guard lock(handoff.mutex);
        handoff.running = nullptr;
    }
    const std::string& output = read.value;
    Trace.Printf("Returned by Execute: %s", output);

    // The output is judged before the exit status, so a run that exits with 0 but prints "Error:
    // ..." still counts as failed.
    if (mentionsError(output)) return {false, failure(output).Cause, ""};
    if (!read.ok()) return {false, failure(withReason(output, read.err.text())).Cause, ""};
    if (!status.success()) return {false, failure(withReason(output, status.text())).Cause, ""};
    struct stat st;
    if (::stat(job.pdfInOutdir.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {false, failure(withReason(output, "No PDF file was made")).Cause, ""};
    }
    return {true, "", job.pdfPath};
}

void work(const std::shared_ptr<Handoff>& handoff, const Job& job) {
    Outcome outcome;
    {
        std::lock_guard turn(converterTurn);
        bool abandoned;
        {
            std::lock_guard lock(handoff->mutex);
            abandoned = handoff->abandoned;
        }
        // A call that timed out while waiting for its turn never starts the converter.
        if (!abandoned) outcome = convert(*handoff, job);
    }
    // Rename and publication share one critical section with the abandoned check, so a call that
    // has reported a time-out never sees a PDF appear beside the document afterwards. A skipped
    // conversion leaves the default outcome, whose success is false, and moves nothing.
    std::lock_guard lock(handoff->mutex);
    if (!handoff->abandoned && outcome.success && std::rename(job.pdfInOutdir.c_str(), job.pdfPath.c_str()) != 0) {
        outcome = {false, failure(fmt::sprintf("Can't move the PDF into place: %s", io::ErrnoText(errno))).Cause,
                   ""};
    }
    // Reached on success, failure and abandonment alike, and only after the rename, since the PDF
    // is still inside this folder until then.
    files::RemoveDirectory(job.outdir);
    handoff->outcome = std::move(outcome);
    // Wakes the sleeping caller, so the outcome has to be stored first.
    handoff->done.request_stop();
}

}  // namespace

// Replaces only the last extension: "report.v2.docx" gives "report.v2.pdf", and "README" gives
// "README.pdf".
std::string PDFName(const std::string& fileName) {
    size_t dot = fileName.rfind('.');
    return (dot == std::string::npos ? fileName : fileName.substr(0, dot)) + ".pdf";
}

// The timeout is in seconds and also covers the time spent queueing behind other conversions. Zero
// or a negative value means no waiting.
Result<std::string> ConvertSelf(const std::string& target, int64_t timeout) {
    size_t slash = target.rfind('/');
    const std::string destPath = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string fileName = target.substr(destPath.size());

    Job job;
    job.target = target;
    job.pdfPath = destPath + PDFName(fileName);
    if (job.pdfPath == target) return {"", failure("The PDF would replace the document itself")};
    // Placed beside the document so the final rename stays within one directory tree; rename fails
    // across file systems. mkdtemp overwrites the six X's in this buffer with the unique name.
    std::string tmpl = destPath + ".pdf-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return {"", failure(fmt::sprintf("Can't create a folder beside the document: %s",
                                         io::ErrnoText(errno)))};
    }
    job.outdir = tmpl + "/";
    job.pdfInOutdir = job.outdir + PDFName(fileName);

    auto handoff = std::make_shared<Handoff>();
    // The lambda copies job and the shared pointer because the thread may still be running after a
    // timed-out call has returned.
    std::thread([handoff, job] { work(handoff, job); }).detach();
    // Far beyond any real limit, yet small enough not to overflow in nanoseconds.
    const int64_t seconds = std::clamp<int64_t>(timeout, 0, int64_t{1} << 32);
    Clock::current().sleepFor(std::chrono::seconds(seconds), handoff->done.get_token());

    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(handoff->mutex);
        // The stored outcome decides, not the clock: a result published just as the time ran out
        // is still returned.
        if (handoff->outcome) {
            outcome = std::move(handoff->outcome);
        } else {
            handoff->abandoned = true;
            if (handoff->running != nullptr) handoff->running->signal(SIGKILL);
        }
    }
    if (!outcome) {
        Trace.Printf("Timeout occurred for converting the document '%s' to PDF. Now try to kill the converting process",
                     target);
        // Looks for the office process by its command line, in addition to the signal sent above.
        // The result is ignored, as the process may already be gone.
        killProcess(job.outdir, fileName);
        return {"", ErrorString{"timeout"}};
    }
    if (outcome->success) {
        Trace.Printf("The converting document '%s' to PDF has been succeed", target);
        return {outcome->pdfPath, {}};
    }
    Trace.Printf("The converting document '%s' to PDF has been failed", target);
    return {"", ErrorString{outcome->message}};
}

// targetPath must equal the --outdir argument exactly, trailing slash included. Since each
// conversion has its own folder, this singles out one run.
Error killProcess(const std::string& targetPath, const std::string& targetFile) {
    Result<std::string> listing = command::PipeCommands({{"ps", {"-ef"}}, {"grep", {"soffice\\.bin"}}});
    if (!listing.ok()) return listing.err;
    for (const std::string& line : command::parse::Lines(listing.value)) {
        std::vector<std::string> f = command::parse::Fields(line);
        // In ps -ef output, field 7 is the program and its arguments follow: --headless is 8,
        // --convert-to 9, pdf 10, --outdir 11, the folder 12 and the document 13. Hence at least
        // 14 fields; grep's own line fails the name test.
        if (f.size() < 14 || lastElement(f[7]) != "soffice.bin") continue;
        long pid = 0;
        auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), pid);
        // Only a real process number: 0 and negative numbers would name whole groups.
        if (ec != std::errc() || end != f[1].data() + f[1].size() || pid <= 0) continue;
        if (f[12] != targetPath || lastElement(f[13]) != targetFile) continue;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        return {};
    }
    return ErrorString{fmt::sprintf("Can't find the process 'soffice.bin' with '%s'",
                                    CleanPath(targetPath.empty() ? targetFile : targetPath + "/" + targetFile))};
}

}  // namespace vesk::pdf
