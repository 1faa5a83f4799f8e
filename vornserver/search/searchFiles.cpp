// The ranked search: tokens looked up in the tag, file-name and folder-name
// tables, weighted hits per file, exclusions, files that still exist, sorted
// and cut.

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "vesk/base/helpers.h"

#include "vornserver/core/loggers.h"
#include "vornserver/core/timeText.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

namespace {

constexpr const char* tagTable = "indexing_tag_token";
constexpr const char* fileNameTable = "indexing_filename_token";
constexpr const char* folderNameTable = "indexing_foldername_token";
// Looking at a hit takes a few microseconds; waking a helper for fewer hits
// than this costs more than it saves.
constexpr size_t hitsPerHelper = 24;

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

// One row of a pass: a token found for a file.
struct passRow {
    int64_t pass, filehash;
    std::string token;
    float hits;
    std::string path;
};

// Counts one row into the file's score; the pass weighs `weight`.
void addHit(fileSearchIndex::resultMap& result, passRow& row, float weight, bool andMode) {
    auto found = result.find(row.filehash);
    if (found == result.end()) {
        SearchResultFile hit;
        hit.path = std::move(row.path);
        hit.hits = andMode ? 1.0f : row.hits * weight;
        hit.words.insert(std::move(row.token));
        result.emplace(row.filehash, std::move(hit));
        return;
    }
    SearchResultFile& hit = found->second;
    const bool counted = hit.words.contains(row.token);
    if (andMode) {
        if (!counted) {
            hit.words.insert(std::move(row.token));
            hit.hits += 1.0f;
        }
    } else if (counted) {
        hit.hits += row.hits * weight;
    } else {
        // A further distinct token weighs more the more tokens the file matched.
        const float n = static_cast<float>(hit.words.size());
        hit.hits += row.hits * weight * n * 10.0f;
        hit.words.insert(std::move(row.token));
    }
}

// Counts the rows of passes (pass, filehash, token, hits, path); `weights`
// by pass. A file's score depends on the order its tokens come in, so the
// rows are counted pass by pass, by file, by token (bytes), whatever order
// the database returned them in; sorting here spares the database a
// temporary table.
void countRows(fileSearchIndex::resultMap& result, const fileSearchIndex::pathList& searchPaths,
               vesk::xsql::Records& records, const std::vector<float>& weights, bool andMode) {
    // By position, in passSelect's order: a search reads hundreds of rows.
    enum : size_t { passAt, filehashAt, tokenAt, hitsAt, pathAt };
    std::vector<passRow> rows;
    while (records.Next()) {
        std::string path = records.StringAt(pathAt);
        if (!onSearchPaths(searchPaths, path)) continue;
        rows.push_back({records.Int64At(passAt), records.Int64At(filehashAt), records.StringAt(tokenAt),
                        static_cast<float>(records.Int64At(hitsAt)), std::move(path)});
    }
    std::sort(rows.begin(), rows.end(), [](const passRow& a, const passRow& b) {
        return std::tie(a.pass, a.filehash, a.token) < std::tie(b.pass, b.filehash, b.token);
    });
    for (passRow& row : rows) addHit(result, row, weights.at(static_cast<size_t>(row.pass)), andMode);
}

// The statement of one pass: its rows (pass, filehash, token, hits, path),
// read by position in countRows.
std::string passSelect(size_t pass, const char* table, size_t tokens, int options) {
    return "select " + std::to_string(pass) + " pass, t.filehash, t.token, " +
           std::string(std::string_view(table) == tagTable ? "1" : "t.hits") + " hits, m.path from " + table +
           " t join indexing_file_master m on m.filehash = t.filehash where " + tokenCondition(tokens, options);
}

}  // namespace

void fileSearchIndex::searchPass(resultMap& result, const pathList& searchPaths,
                                 const std::vector<std::string>& tokens, const std::string& table, float weight,
                                 int options) const {
    const std::string sql = passSelect(0, table.c_str(), tokens.size(), options);
    auto [rows, err] = db_.Query(sql, tokenArguments(tokens, options));
    if (err) {
        passFailed(err);
        return;
    }
    countRows(result, searchPaths, rows, {weight}, (options & searchOption::andMode) != 0);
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

vesk::Result<vesk::xsql::Records> fileSearchIndex::allTablesRows(const std::vector<std::string>& tokens,
                                                                 const std::vector<searchTable>& tables,
                                                                 int options) const {
    std::string sql;
    vesk::xsql::Arguments args;
    const vesk::xsql::Arguments each = tokenArguments(tokens, options);
    for (size_t i = 0; i < tables.size(); ++i) {
        sql += (i == 0 ? "" : " union all ") + passSelect(i, tables[i].table, tokens.size(), options);
        args.insert(args.end(), each.begin(), each.end());
    }
    return db_.Query(sql, args);
}

bool fileSearchIndex::searchAllTables(resultMap& result, const pathList& searchPaths,
                                      const std::vector<std::string>& tokens, const std::vector<searchTable>& tables,
                                      int options) const {
    auto [rows, err] = allTablesRows(tokens, tables, options);
    if (err) return false;
    std::vector<float> weights;
    for (const searchTable& t : tables) weights.push_back(t.weight);
    countRows(result, searchPaths, rows, weights, (options & searchOption::andMode) != 0);
    return true;
}

bool fileSearchIndex::excludeAllTables(resultMap& result, const pathList& searchPaths,
                                       const std::vector<std::string>& tokens, const std::vector<searchTable>& tables,
                                       int options) const {
    auto [rows, err] = allTablesRows(tokens, tables, options);
    if (err) return false;
    while (rows.Next()) {
        if (onSearchPaths(searchPaths, rows.String("path"))) result.erase(rows.Int64("filehash"));
    }
    return true;
}

std::vector<SearchResultFile> fileSearchIndex::searchFiles(const pathList& searchPaths, const std::string& searchText,
                                                           const std::string& excludeText, int64_t /*maxRange*/,
                                                           int64_t maxResult, int options,
                                                           const searchFilter& keep,
                                                           const searchLook& look) const {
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
    struct scored {
        SearchResultFile hit;
        std::string real;    // where the entry looked at lies, for the filter
        struct stat own;     // the entry itself, for the filter
        bool kept = false;   // a link the filter has judged already
    };
    const auto stamp = [](SearchResultFile& hit, const struct stat& st) {
        hit.lastModified = localTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        hit.size = st.st_size;
    };
    std::vector<scored> score;
    std::vector<std::optional<scored>> looked;
    for (size_t first = 0; first < candidates.size() && hits.size() < limit;) {
        const float scoredAs = candidates[first].hits;
        size_t end = first;
        while (end < candidates.size() && candidates[end].hits == scoredAs) ++end;
        // One look at each entry serves the answer and the filter. A look is
        // a system call or two and a word can have hundreds of hits, so
        // helpers look too.
        looked.assign(end - first, std::nullopt);
        vesk::ShareItems(end - first, hitsPerHelper, [&](size_t i) {
            SearchResultFile& hit = candidates[first + i];
            struct stat own {};
            std::string real = hit.path;
            if ((look ? look(hit.path, own, real) : ::lstat(hit.path.c_str(), &own)) != 0) return;  // gone since indexed
            hit.words.clear();
            // A link is looked through by the filter, where it judges it.
            if (!S_ISLNK(own.st_mode) || keep) {
                stamp(hit, own);
            } else {
                struct stat st {};
                if (::stat(hit.path.c_str(), &st) != 0) return;
                stamp(hit, st);
            }
            looked[i].emplace(scored{std::move(hit), std::move(real), own});
        });
        score.clear();
        for (std::optional<scored>& l : looked) {
            if (!l) continue;
            if (keep && S_ISLNK(l->own.st_mode)) {
                // Links are few: judged here, one by one, so that the time
                // they are ordered by is of the file judged.
                struct stat led {};
                if (!keep(l->hit.path, l->real, l->own, &led)) continue;
                stamp(l->hit, led);
                l->kept = true;
            }
            score.push_back(std::move(*l));
        }
        std::sort(score.begin(), score.end(),
                  [](const scored& a, const scored& b) { return SortSearchResultFile{}(a.hit, b.hit); });
        for (scored& s : score) {
            if (hits.size() == limit) break;
            if (keep && !s.kept && !keep(s.hit.path, s.real, s.own, nullptr)) continue;
            hits.push_back(std::move(s.hit));
        }
        first = end;
    }
    return hits;
}

}  // namespace vorn
