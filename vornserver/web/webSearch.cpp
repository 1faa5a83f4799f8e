// The search and folder-size routes of the web interface: a ranked search
// kept in the web session and paged, and a folder's stored size with a new
// measurement queued when it is missing or old.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/printf.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webFiles.h"
#include "vornserver/web/webSearch.h"

namespace vorn {

namespace {

// The match-mode and flag bits of a search request.
int searchOptions(const vesk::web::Param& param) {
    const std::string mode = param.GetParam("find_option");
    int options = 0;
    if (mode == "prefix") {
        options = searchOption::prefix;
    } else if (mode == "suffix") {
        options = searchOption::suffix;
    } else if (mode == "like") {
        options = searchOption::prefix | searchOption::suffix;
    }
    if (param.GetParamBool("exclude_foldername")) options |= searchOption::noFolderNames;
    if (param.GetParamBool("and_searching")) options |= searchOption::andMode;
    if (param.GetParamBool("tag_only")) options |= searchOption::tagsOnly;
    return options;
}

std::vector<std::string> splitBars(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return parts;
}

struct storedSize {
    int64_t used = 0;
    double ageMinutes = 0;
};

// The folder's stored size and its age; a missing or unreadable row counts as size 0.
storedSize readStoredSize(const std::string& folder) {
    storedSize s;
    const vesk::Error err = common.db
                                .QueryRow("select used_size, timestampdiff(microsecond, scrutinized_at, now()) / "
                                          "60000000.0 from folder_size_info where id = ?",
                                          int64_t{stringHash(folder)})
                                .Scan(s.used, s.ageMinutes);
    if (err) {
        if (!err.Is(vesk::ErrKind::NoRows)) {
            errlog.Printf("Can't read the stored size of the folder '%s'. %s", folder, err.text());
        }
        return {};
    }
    return s;
}

}  // namespace

searchLook webSearchLook(vesk::PathResolver& resolver) {
    return [&resolver](const std::string& path, struct stat& own, std::string& real) {
        return resolver.LookEntry(path, own, real);
    };
}

searchFilter webSearchFilter(const std::optional<pathUser>& who, vesk::PathResolver& resolver,
                             const std::string& root) {
    return [who, &resolver, root](const std::string& path, const std::string& real, const struct stat& own,
                                  struct stat* led) {
        std::string judged = real;
        if (S_ISLNK(own.st_mode)) {
            vesk::Result<std::string> resolved = resolver.Resolve(real, own);
            if (resolved.err) return false;  // led out of the storage
            judged = std::move(resolved.value);
        }
        if (who && judgePath(*who, path, pathUse::read, judged) != pathRefusal::none) return false;
        if (led == nullptr) return true;
        // Where a link leads is told for the file judged, opened where it was
        // judged with no link followed, not for what its name leads to now.
        const vesk::UniqueFd opened = vesk::OpenResolvedBeneath(root, judged, O_PATH);
        return opened && ::fstat(opened.get(), led) == 0;
    };
}

void webDoc::searchFiles(vesk::web::Param& param, webSession& ws) {
    const int options = searchOptions(param);
    const std::string searchString = param.GetParam("search_string");
    if (searchString.empty()) return (void)param.Fail("Invalid request, the argument 'search_string' required");
    ws.keepSearchResults({});
    auto index = std::dynamic_pointer_cast<fileSearchIndex>(common.search);
    if (!index) return (void)param.Fail("The search index is not available");

    std::optional<std::vector<std::string>> targets;
    if (const std::string paths = param.GetParam("target_paths"); !paths.empty()) targets = splitBars(paths);
    // Hits the browser's user may see: inside the storage and, in a secret
    // folder, only for the users let in. Other users' private folders are
    // judged like any other folder: the wire lets a user read them unless a
    // secret folder keeps him out, so the search shows them on those terms.
    const std::optional<pathUser> who = webPathUser(ws);  // none: a super login
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    vesk::PathResolver resolver(root);
    const searchFilter visible = webSearchFilter(who, resolver, root);
    const searchLook look = webSearchLook(resolver);
    const config::indexing& settings = common.VornServerInfo.IndexingInfo;
    std::vector<SearchResultFile> results = index->searchFiles(
        targets, searchString, param.GetParam("exclude_string"), settings.MaxRange, settings.MaxResult, options,
        visible, look);
    const auto count = static_cast<int64_t>(results.size());
    ws.keepSearchResults(std::move(results));
    param.Ret["result_files"] = count;
    param.Success();
}

void webDoc::getSearchFiles(vesk::web::Param& param, webSession& ws) {
    nlohmann::json files = nlohmann::json::array();
    for (const SearchResultFile& r :
         ws.searchResultPage(param.GetParamInt64("start_index"), param.GetParamInt64("records"))) {
        files.push_back({{"last_modified", r.lastModified}, {"path", r.path}, {"size", r.size}});
    }
    param.Ret["files"] = std::move(files);
    param.Success();
}

void webDoc::scrutinizeFolderSize(vesk::web::Param& param, webSession& ws) {
    const std::string path = param.GetParam("path");
    if (path.empty()) {
        warnlog.Printf("Invalid requested through WEB API for scrutinize folder size");
        return (void)param.Fail("Invalid request, the argument 'path' required");
    }
    // The size told, and the one measured, is of the entry judged here.
    const webJudged full = webJudge(ws, path, pathUse::read);
    struct stat own {};
    const struct stat* st = full.reachable() && full.held->StatEntry(own) == 0 ? &own : nullptr;
    if (st == nullptr) {
        warnlog.Printf("Requested scrutinize folder size through WEB API for '%s' but it's does not exists",
                       vesk::strutils::LogCut(path));
        return (void)param.Fail("The target path doesn't exist");
    }
    if (!S_ISDIR(st->st_mode)) {
        warnlog.Printf("Requested scrutinize folder size through WEB API for '%s' but it's not a folder, it's a file",
                       vesk::strutils::LogCut(path));
        param.Ret["used_size"] = int64_t(st->st_size);
        return (void)param.Success();
    }
    const std::string folder = *webServerPath(path);
    const storedSize stored = readStoredSize(folder);
    // A size below 0 (the trash accounting once pushed one there) is measured
    // again like a missing one, or it would never heal.
    const double interval = double(common.VornServerInfo.ServerInfo.UpdateFolderSizeIntervalMinutes);
    if (stored.used <= 0 || stored.ageMinutes > interval) {
        fsPush(folder, ws.state().userID, *full.held);
    }
    infolog.Printf("User '%s' requested scrutinize folder size through WEB API, for the folder '%s', size = %d",
                   vesk::strutils::LogCut(param.GetParam("user_id")), vesk::strutils::LogCut(folder), stored.used);
    param.Ret["used_size"] = stored.used;
    param.Success();
}

}  // namespace vorn
