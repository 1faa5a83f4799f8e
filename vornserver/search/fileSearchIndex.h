#pragma once
// The file-name search index: its five tables, the tokeniser that turns a file
// name, a folder path or a search request into lower-case tokens, the indexing
// of files and folder trees with its pruning, and the ranked search. One
// object per process, made by start-up into `common.search`.
//
//     std::shared_ptr<fileSearchIndex> index = createNewFileSearch(common.db);   // null: no tables
//     index->indexing(serviceRoot, {"docx", "pdf"});                              // the full run
//     auto hits = index->searchFiles(std::nullopt, "report 2021", "", 1000, 100, 0);

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/database/xsql.h"
#include "vornserver/background/fileSearch.h"

namespace vorn {

// One search hit. `words` is the search's working state (the distinct index
// tokens already counted for the file) and is empty in returned hits.
struct SearchResultFile {
    std::string path;
    float hits = 0;
    std::string lastModified;  // the server's time text of the modification time
    int64_t size = 0;
    std::set<std::string> words;
};

// The order of a search's answer: higher hits first, equal hits by the greater
// time text (newer within one zone) first; the path settles what is left so
// that an answer never depends on the order the database returned rows in.
struct SortSearchResultFile {
    bool operator()(const SearchResultFile& a, const SearchResultFile& b) const;
};

// Option bits of a search request.
namespace searchOption {
inline constexpr int prefix = 1;         // an index token matches when it begins with a search token
inline constexpr int suffix = 2;         // ... ends with one; with prefix: contains one
inline constexpr int noFolderNames = 4;  // leave the folder-name table out
inline constexpr int andMode = 8;        // every search token must match
inline constexpr int tagsOnly = 16;      // only the tag table
}  // namespace searchOption

// Keeps a hit when it returns true (the caller's access rule); none keeps all.
// `real`: where the look found the hit (the path itself when no look is
// given), the form to judge; `own`: the hit's own status there (lstat, a link
// as a link). For a hit that is a link `led` is given, and a kept hit fills it
// with the status of the entry the filter judged where the link leads, taken
// from that entry itself: the name may lead elsewhere by then.
using searchFilter = std::function<bool(const std::string& path, const std::string& real, const struct stat& own,
                                        struct stat* led)>;
// Takes a hit's own status (lstat: a link as a link) and tells where the
// entry looked at lies (`real`): 0, or -1 with errno set. Called from several
// tasks at once for the hits of one search.
using searchLook = std::function<int(const std::string& path, struct stat& own, std::string& real)>;

class fileSearchIndex : public fileSearch {
public:
    explicit fileSearchIndex(vesk::xsql::DB db);

    // True when all five tables exist or were made; the stop words are seeded
    // into a table made by this call only.
    bool checkMissingTables();

    // The tokens of `text` in order, as raw bytes: runs of non-separator bytes;
    // a one-byte run is dropped unless it ends the text.
    std::vector<std::string> splitString(std::string_view text) const;

    // Token -> occurrences of the lower-cased text, whole-word stop words left
    // out and the longest suffix stop word cut off a token.
    std::map<std::string, int64_t> stringIndexing(std::string_view text) const;

    // Indexing. Paths are full server paths.
    void fileIndexing(const std::string& path) override;
    void folderIndexing(const std::string& path);
    void checkMissingFiles();
    void removeTrash();
    // The full run: adds the extensions (lower-cased) to the accepted ones,
    // prunes vanished files and walks `path`.
    void indexing(const std::string& path, const std::vector<std::string>& exts);
    // Empties the name tables and the file table; tags and stop words stay.
    void reset();
    // Walks write the new files of a folder together: the folder's known
    // hashes in one statement, its rows in one transaction of multi-row
    // statements (on by default). Off, each file is written on its own as a
    // single file is. Rows, messages and pauses are the same either way; the
    // tests and the benchmark compare the two.
    void writeFoldersAtOnce(bool on) { foldersAtOnce_ = on; }

    // The ranked search. `searchPaths`: hits must begin with one of them (none:
    // no restriction). `maxRange` is accepted and has no effect; a negative
    // `maxResult` cuts nothing. `keep` drops hits before the sort and the cut;
    // `look` takes each hit's status (none: lstat of its path).
    std::vector<SearchResultFile> searchFiles(const std::optional<std::vector<std::string>>& searchPaths,
                                              const std::string& searchText, const std::string& excludeText,
                                              int64_t maxRange, int64_t maxResult, int options,
                                              const searchFilter& keep = {}, const searchLook& look = {}) const;

    bool isStopWordsEmpty() const { return stopWords.empty(); }
    std::set<std::string> extensions() const;

    using resultMap = std::unordered_map<int64_t, SearchResultFile>;
    using pathList = std::optional<std::vector<std::string>>;
    // The tables a search reads, in the order their rows count, with their weights.
    struct searchTable {
        const char* table;
        float weight;
    };

private:
    friend std::shared_ptr<fileSearchIndex> createNewFileSearch(const vesk::xsql::DB& db);

    // The per-table steps of the search: the pattern modes (Ex) and the exact mode.
    void searchTokensEx(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                        const std::string& table, float weight, int options) const;
    void excludeTokensEx(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                         const std::string& table, int options) const;
    void searchTokens(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                      const std::string& table, float weight, int options) const;
    void excludeTokens(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                       const std::string& table, int options) const;
    void searchPass(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                    const std::string& table, float weight, int options) const;
    void excludePass(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                     const std::string& table, int options) const;
    // The rows of all `tables` for `tokens`, one statement.
    vesk::Result<vesk::xsql::Records> allTablesRows(const std::vector<std::string>& tokens,
                                                    const std::vector<searchTable>& tables, int options) const;
    // All tables in one statement, one round trip for the whole search; false
    // when the statement failed (nothing counted), and the caller runs the
    // tables one by one, so that one broken table costs only its own rows.
    bool searchAllTables(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                         const std::vector<searchTable>& tables, int options) const;
    bool excludeAllTables(resultMap& result, const pathList& searchPaths, const std::vector<std::string>& tokens,
                          const std::vector<searchTable>& tables, int options) const;
    // A file that passed the checks that need no database, on its way in.
    struct newFile {
        std::string path;
        int64_t filehash = 0;
        std::string name, ext, folderText, nameOnly;
    };
    bool admitFile(const std::string& path, newFile& file) const;
    void writeFile(const newFile& file);
    void writeFiles(const std::vector<newFile>& files);
    void indexTokens(const std::string& path, int64_t filehash, const char* insert, std::string_view text);
    void removeHashes(const std::vector<int64_t>& hashes, const char* progress);

    vesk::xsql::DB db_;
    // Held while the tables are checked and made, and around every use of
    // targetExts (written by a full run while connection tasks read it).
    mutable std::mutex sync;
    std::map<std::string, bool, std::less<>> stopWords;  // true: whole word, false: suffix; fixed after creation
    std::set<std::string> targetExts;       // under sync; only grows
    std::array<bool, 256> ignoreChars{};    // the separator bytes; fixed after creation
    bool foldersAtOnce_ = true;
};

// The index over `db` with its separators and stop words, or null when one of
// its tables could not be made. A stop-word table that cannot be read leaves
// the index without stop words (logged).
std::shared_ptr<fileSearchIndex> createNewFileSearch(const vesk::xsql::DB& db);

// The index in `common.search` when it is one of these, else null.
std::shared_ptr<fileSearchIndex> currentSearchIndex();

}  // namespace vorn
