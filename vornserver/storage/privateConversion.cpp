/*
 * Copies an open document into a fresh work folder, has the PDF library convert that copy by path,
 * and hands back the result as an open descriptor. The folder object outlives each step, so its
 * destructor does the cleanup on failures as well. Errors up to the end of copying share one
 * wording, while a converter error passes through unchanged.
 */
#include "vornserver/storage/privateConversion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/pdf/pdf.h"
#include "vesk/util/path.h"
#include "vornserver/core/util.h"

namespace vorn {

namespace {

// A folder of the server's own, removed with everything in it when this goes.
// It lies among this run's records, so a crash's leftovers go at the next
// start; a process that records nothing (a tool) works in the temporary folder.
class workFolder {
public:
    vesk::Error make() {
        auto recorded = vesk::files::MakeWorkFolder("convert-");
        if (recorded.ok()) {
            path_ = std::move(recorded.value);
            return {};
        }
        auto temp = serverTempFolder();
        if (temp.err) return temp.err;
        std::string made = vesk::JoinPath(temp.value, "convert-XXXXXX");
        if (::mkdtemp(made.data()) == nullptr) return vesk::io::SystemError(errno);
        path_ = std::move(made);
        return {};
    }
    ~workFolder() {
        if (!path_.empty()) (void)vesk::files::RemoveDirectory(path_);
    }
    const std::string& path() const { return path_; }

private:
    // Stays empty until make() succeeds, so the destructor never tries to remove a folder that was
    // not made.
    std::string path_;
};

}  // namespace

vesk::Result<vesk::UniqueFd> convertPrivately(int document, const std::string& name, const std::string& named,
                                              int64_t timeout) {
    const auto unprepared = [&](const vesk::Error& err) {
        return vesk::Result<vesk::UniqueFd>{
            vesk::UniqueFd(), vesk::fail(fmt::format("Can't prepare the conversion of '{}'. {}", named, err.text()))};
    };
    workFolder work;
    if (vesk::Error err = work.make()) return unprepared(err);
    const std::string copy = vesk::JoinPath(work.path(), name);
    {
        vesk::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        vesk::Error err = out ? vesk::io::CopyAll(document, out.get()) : vesk::io::SystemError(errno);
        // Closing can report a delayed write error, so the copy counts as complete only after it;
        // an earlier error skips this and keeps its own cause.
        if (!err && !out.close()) err = vesk::io::SystemError(errno);
        if (err) return unprepared(err);
    }
    auto converted = vesk::pdf::ConvertSelf(copy, timeout);
    if (converted.err) return {vesk::UniqueFd(), converted.err};
    // Must be opened before `work` goes: the descriptor keeps the PDF readable once its name is
    // removed.
    vesk::UniqueFd pdf(::open(converted.value.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!pdf) return {vesk::UniqueFd(), vesk::fail(fmt::sprintf("Can't convert '%s' to PDF", named))};
    return {std::move(pdf), {}};
}

}  // namespace vorn
