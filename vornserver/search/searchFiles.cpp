// The ranked search: tokens looked up in the tag, file-name and folder-name
// tables, weighted hits per file, exclusions, files that still exist, sorted
// and cut.

#include <sys/stat.h>

#include <algorithm>

#include "vornserver/core/loggers.h"
#include "vornserver/core/timeText.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

namespace {

constexpr const char* tagTable = "indexing_tag_token";
constexpr const char* fileNameTable = "indexing_filename_token";
constexpr const char* folderNameTable = "indexing_foldername_token";

bool patternMode(int options) { return (options & (searchOption::prefix | searchOption::suffix)) != 0; }

// The condition on `token` for `count` search tokens, and its arguments.
// Tokens hold no quote, backslash, "%" or "_" (all separators), so a token is
// never read as a wildcard.
std::string tokenCondition(size_t count, int options) {
    std::string sql;
    if (patternMode(options)) {
        sql = "(";
        for (size_t i = 0; i < count; ++i) sql += i == 0 ? "t.token like ?" : " or t.token like ?";
        return sql + ")";
    }
    sql = "t.token in (";
    for (size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
    return sql + ")";
}

vesk::xsql::Arguments tokenArguments(const std::vector<std::string>& tokens, int options) {
    vesk::xsql::Arguments args;
    args.reserve(tokens.size());
    const bool prefix = (options & searchOption::prefix) != 0;
    const bool suffix = (options & searchOption::suffix) != 0;
    for (const std::string& token : tokens) {
        args.emplace_back((suffix ? "%" : "") + token + (prefix ? "%" : ""));
    }
    return args;
}

bool onSearchPaths(const fileSearchIndex::pathList& searchPaths, const std::string& path) {
    if (!searchPaths) return true;
    return std::any_of(searchPaths->begin(), searchPaths->end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}

void passFailed(const vesk::Error& err) {
    errlog.Printf("Can't access indexing_tag_token or indexing_file_master. %s", err.text());
}

// Counts one row (filehash, token, hits, path) of a pass weighing `weight`.
void addHit(fileSearchIndex::resultMap& result, const fileSearchIndex::pathList& searchPaths,
            vesk::xsql::Records& rows, float weight, bool andMode) {
    std::string path = rows.String("path");
    if (!onSearchPaths(searchPaths, path)) return;
    const int64_t filehash = rows.Int64("filehash");
    std::string token = rows.String("token");
    const float h = static_cast<float>(rows.Int64("hits"));
    auto found = result.find(filehash);
    if (found == result.end()) {
        SearchResultFile hit;
        hit.path = std::move(path);
        hit.hits = andMode ? 1.0f : h * weight;
        hit.words.insert(std::move(token));
        result.emplace(filehash, std::move(hit));
        return;
    }
    SearchResultFile& hit = found->second;
    const bool counted = hit.words.contains(token);
    if (andMode) {
        if (!counted) {
            hit.words.insert(std::move(token));
            hit.hits += 1.0f;
        }
    } else if (counted) {
        hit.hits += h * weight;
    } else {
        // A further distinct token weighs more the more tokens the file matched.
        const float n = static_cast<float>(hit.words.size());
        hit.hits += h * weight * n * 10.0f;
        hit.words.insert(std::move(token));
    }
}

// The statement of one pass: its rows (pass, filehash, token, hits, path).
std::string passSelect(size_t pass, const char* table, size_t tokens, int options) {
    return "select " + std::to_string(pass) + " pass, t.filehash, t.token, " +
           std::string(std::string_view(table) == tagTable ? "1" : "t.hits") + " hits, m.path from " + table +
           " t join indexing_file_master m on m.filehash = t.filehash where " + tokenCondition(tokens, options);
}

}  // namespace

void fileSearchIndex::searchPass(resultMap& result, const pathList& searchPaths,
                                 const std::vector<std::string>& tokens, const std::string& table, float weight,
                                 int options) const {
    // Rows come in a fixed order, so a score never depends on the database's.
    const std::string sql = passSelect(0, table.c_str(), tokens.size(), options) + " order by filehash, token";
    auto [rows, err] = db_.Query(sql, tokenArguments(tokens, options));
    if (err) {
        passFailed(err);
        return;
    }
    const bool andMode = (options & searchOption::andMode) != 0;
    while (rows.Next()) addHit(result, searchPaths, rows, weight, andMode);
}

void fileSearchIndex::excludePass(resultMap& result, const pathList& searchPaths,
                                  const std::vector<std::string>& tokens, const std::string& table,
                                  int options) const {
    const std::string sql = "select t.filehash, m.path from " + table +
                            " t join indexing_file_master m on m.filehash = t.filehash where " +
                            tokenCondition(tokens.size(), options);
    auto [rows, err] = db_.Query(sql, tokenArguments(tokens, options));
    if (err) {
        passFailed(err);
        return;
    }
    while (rows.Next()) {
        if (onSearchPaths(searchPaths, rows.String("path"))) result.erase(rows.Int64("filehash"));
    }
}

void fileSearchIndex::searchTokensEx(resultMap& result, const pathList& searchPaths,
                                     const std::vector<std::string>& tokens, const std::string& table, float weight,
                                     int options) const {
    searchPass(result, searchPaths, tokens, table, weight, options);
}

void fileSearchIndex::excludeTokensEx(resultMap& result, const pathList& searchPaths,
                                      const std::vector<std::string>& tokens, const std::string& table,
                                      int options) const {
    excludePass(result, searchPaths, tokens, table, options);
}

void fileSearchIndex::searchTokens(resultMap& result, const pathList& searchPaths,
                                   const std::vector<std::string>& tokens, const std::string& table, float weight,
                                   int options) const {
    searchPass(result, searchPaths, tokens, table, weight, options & ~(searchOption::prefix | searchOption::suffix));
}

void fileSearchIndex::excludeTokens(resultMap& result, const pathList& searchPaths,
                                    const std::vector<std::string>& tokens, const std::string& table,
                                    int options) const {
    excludePass(result, searchPaths, tokens, table, options & ~(searchOption::prefix | searchOption::suffix));
}

// The passes of all `tables` as one statement; `args` gets its arguments.
std::string allTablesSelect(const std::vector<fileSearchIndex::searchTable>& tables,
                            const std::vector<std::string>& tokens, int options, vesk::xsql::Arguments& args) {
    std::string sql;
    const vesk::xsql::Arguments each = tokenArguments(tokens, options);
    for (size_t i = 0; i < tables.size(); ++i) {
        sql += (i == 0 ? "" : " union all ") + passSelect(i, tables[i].table, tokens.size(), options);
        args.insert(args.end(), each.begin(), each.end());
    }
    return sql;
}

bool fileSearchIndex::searchAllTables(resultMap& result, const pathList& searchPaths,
                                      const std::vector<std::string>& tokens, const std::vector<searchTable>& tables,
                                      int options) const {
    vesk::xsql::Arguments args;
    const std::string sql = allTablesSelect(tables, tokens, options, args);
    // The rows of one table after those of the one before, as if each were read alone.
    auto [rows, err] = db_.Query(sql + " order by pass, filehash, token", args);
    if (err) return false;
    const bool andMode = (options & searchOption::andMode) != 0;
    while (rows.Next()) addHit(result, searchPaths, rows, tables[rows.Int64("pass")].weight, andMode);
    return true;
}

bool fileSearchIndex::excludeAllTables(resultMap& result, const pathList& searchPaths,
                                       const std::vector<std::string>& tokens, const std::vector<searchTable>& tables,
                                       int options) const {
    vesk::xsql::Arguments args;
    const std::string sql = allTablesSelect(tables, tokens, options, args);
    auto [rows, err] = db_.Query(sql, args);
    if (err) return false;
    while (rows.Next()) {
        if (onSearchPaths(searchPaths, rows.String("path"))) result.erase(rows.Int64("filehash"));
    }
    return true;
}

std::vector<SearchResultFile> fileSearchIndex::searchFiles(const pathList& searchPaths, const std::string& searchText,
                                                           const std::string& excludeText, int64_t /*maxRange*/,
                                                           int64_t maxResult, int options,
                                                           const searchFilter& keep) const {
    std::vector<std::string> tokens, excludes;
    for (const auto& [token, count] : stringIndexing(searchText)) tokens.push_back(token);
    for (const auto& [token, count] : stringIndexing(excludeText)) excludes.push_back(token);
    // Nothing to look for: no statement, no hit.
    if (tokens.empty()) return {};

    const bool pattern = patternMode(options);
    const bool tagsOnly = (options & searchOption::tagsOnly) != 0;
    const bool folders = !tagsOnly && (options & searchOption::noFolderNames) == 0;
    std::vector<searchTable> tables{{tagTable, 10.0f}};
    if (!tagsOnly) tables.push_back({fileNameTable, 5.0f});
    if (folders) tables.push_back({folderNameTable, pattern ? 1.1f : 1.0f});

    resultMap result;
    if (!searchAllTables(result, searchPaths, tokens, tables, options)) {
        result.clear();
        for (const searchTable& t : tables) {
            if (pattern) {
                searchTokensEx(result, searchPaths, tokens, t.table, t.weight, options);
            } else {
                searchTokens(result, searchPaths, tokens, t.table, t.weight, options);
            }
        }
    }
    // AND mode filters once, on the distinct tokens matched over all tables, so
    // that one word in the name and another in the folder are found together.
    if ((options & searchOption::andMode) != 0) {
        const float needed = static_cast<float>(tokens.size());
        std::erase_if(result, [&](const auto& entry) { return entry.second.hits < needed; });
    }
    if (!excludes.empty() && !excludeAllTables(result, searchPaths, excludes, tables, options)) {
        for (const searchTable& t : tables) {
            if (pattern) {
                excludeTokensEx(result, searchPaths, excludes, t.table, options);
            } else {
                excludeTokens(result, searchPaths, excludes, t.table, options);
            }
        }
    }

    // The answer is the first `maxResult` files that still exist and that
    // `keep` lets through, in the answer's order. Scores are known before any
    // file is looked at, so the files are taken best score first and looked at
    // (status, filter) only until the answer is full; the files of one score
    // are ordered by their time, so each score is read whole before it is cut.
    std::vector<SearchResultFile> candidates;
    candidates.reserve(result.size());
    for (auto& [filehash, hit] : result) candidates.push_back(std::move(hit));
    std::sort(candidates.begin(), candidates.end(),
              [](const SearchResultFile& a, const SearchResultFile& b) { return a.hits > b.hits; });
    const size_t limit = maxResult < 0 ? candidates.size() : static_cast<size_t>(maxResult);
    std::vector<SearchResultFile> hits;
    std::vector<SearchResultFile> score;
    for (size_t first = 0; first < candidates.size() && hits.size() < limit;) {
        score.clear();
        const float scored = candidates[first].hits;
        size_t end = first;
        for (; end < candidates.size() && candidates[end].hits == scored; ++end) {
            SearchResultFile& hit = candidates[end];
            struct stat st {};
            if (::stat(hit.path.c_str(), &st) != 0) continue;  // gone since it was indexed
            hit.lastModified = localTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            hit.size = st.st_size;
            hit.words.clear();
            score.push_back(std::move(hit));
        }
        std::sort(score.begin(), score.end(), SortSearchResultFile{});
        for (SearchResultFile& hit : score) {
            if (hits.size() == limit) break;
            if (keep && !keep(hit.path)) continue;
            hits.push_back(std::move(hit));
        }
        first = end;
    }
    return hits;
}

}  // namespace vorn
