/*
 * Prepares the search index and turns text into counted tokens. createNewFileSearch makes the
 * tables first, then fills the separator table and the stop words from the database; tokenizing
 * reads both, so it gives proper results only after that. stringIndexing lowercases the text, has
 * splitString cut it at separators, drops whole stop words, strips suffixes and counts what
 * remains.
 */
#include "vornserver/search/fileSearchIndex.h"

#include "vesk/database/mysqlx.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/schema/tables.h"

namespace vorn {

namespace {

// Entered in this order; every other byte (tab, digits, letters, all bytes of
// 0x80 and above) belongs to tokens.
constexpr std::string_view separators = "`~!@#$%^&*()_+-={}[]|\\:\";',.<>/? ";

// Seeded, in this order, into a stop-word table made by this process.
const char* const suffixStopWords[] = {
    "는", "은", "가", "을", "를", "이가", "하다", "한다", "의", "에", "했다", "란", "에서",
    "해", "다는", "이", "등을", "되다", "된다", "됐다", "으로", "하고", "이다", "들의", "들과", "들에",
    "들에게", "것이며", "하는", "들이", "고", "한", "에게", "할", "듯", "까지는", "지는",
};
const char* const wholeStopWords[] = {
    "수", "만큼", "있는", "있다고", "있다는", "안", "이를", "이것은", "그리고", "그러나", "그렇지만", "그렇다고",
    "그래서", "더욱", "더욱이", "더구나", "것", "있었다", "있도록", "않는", "것이다", "없게", "왜", "it",
    "this", "that", "there", "these", "those", "its", "he", "she", "my", "you", "your", "we",
    "our", "ours", "thay", "a", "the", "one", "be", "can", "could", "should", "would", "will",
    "shall", "of", "to", "do", "did", "does", "from", "by", "at",
};

}  // namespace

// Most hits come first, then the newest, then the path in byte order. The path settles ties, so in
// an ordered set two results merge only if all three are equal.
bool SortSearchResultFile::operator()(const SearchResultFile& a, const SearchResultFile& b) const {
    if (a.hits != b.hits) return a.hits > b.hits;
    if (a.lastModified != b.lastModified) return a.lastModified > b.lastModified;
    return a.path < b.path;
}

fileSearchIndex::fileSearchIndex(vesk::xsql::DB db) : db_(std::move(db)) {}

// Stops at the first table that fails and returns false, leaving the later ones unchecked.
bool fileSearchIndex::checkMissingTables() {
    std::lock_guard lock(sync);
    const TableDefinition* const order[] = {&tables::indexingFileMaster, &tables::indexingFilenameToken,
                                            &tables::indexingFoldernameToken, &tables::indexingTagToken,
                                            &tables::indexingStopWords};
    bool stopWordsMade = false;
    for (const TableDefinition* table : order) {
        auto [created, err] = vesk::mysqlx::CheckExistsTable(db_, table->name, table->definitions);
        if (err) return false;
        if (table == &tables::indexingStopWords) stopWordsMade = created;
    }
    // Seeding only a newly made table keeps later edits to the words, and avoids inserting
    // duplicates against the unique key.
    if (stopWordsMade) {
        for (const char* word : suffixStopWords) {
            checkErr(db_.Exec("insert into indexing_stop_words(word, whole_word) values(?, 0)", word).err);
        }
        for (const char* word : wholeStopWords) {
            checkErr(db_.Exec("insert into indexing_stop_words(word, whole_word) values(?, 1)", word).err);
        }
    }
    return true;
}

std::shared_ptr<fileSearchIndex> createNewFileSearch(const vesk::xsql::DB& db) {
    auto index = std::make_shared<fileSearchIndex>(db);
    if (!index->checkMissingTables()) return nullptr;
    for (char c : separators) index->ignoreChars[static_cast<unsigned char>(c)] = true;
    auto [rows, err] = db.Query("select word, whole_word from indexing_stop_words");
    // The index is still usable without stop words: tokens are then counted whole, with no suffix
    // cut.
    if (err) {
        errlog.Printf("Can't access the indexing_stop_words. %s", err.text());
        return index;
    }
    while (rows.Next()) index->stopWords[rows.String("word")] = rows.String("whole_word") == "1";
    return index;
}

// Gives null if `common.search` is empty or holds another kind of search, so callers must check.
std::shared_ptr<fileSearchIndex> currentSearchIndex() {
    return std::dynamic_pointer_cast<fileSearchIndex>(common.search);
}

// Lengths are in bytes. "report_2024.txt" gives "report", "2024" and "txt". A piece before a
// separator needs two bytes, which also drops the empty ones between adjacent separators; the last
// piece needs one.
std::vector<std::string> fileSearchIndex::splitString(std::string_view text) const {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        if (!ignoreChars[static_cast<unsigned char>(text[i])]) continue;
        if (i - start >= 2) tokens.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) tokens.emplace_back(text.substr(start));
    return tokens;
}

std::map<std::string, int64_t> fileSearchIndex::stringIndexing(std::string_view text) const {
    std::map<std::string, int64_t> counts;
    for (std::string& token : splitString(lowerText(text))) {
        if (token.empty()) continue;
        auto whole = stopWords.find(token);
        // Checked before the suffix cut, so "것이" is cut to "것" and counted, though "것" alone is
        // dropped here.
        if (whole != stopWords.end() && whole->second) continue;
        // The first cut from the left is the longest tail; the head keeps at
        // least one byte and the tail at least two.
        size_t cut = 0;
        // For "친구들에게" (15 bytes) the tail "들에게" matches at j = 6, before "에게" at 9, leaving "친구".
        for (size_t j = 1; j + 1 < token.size(); ++j) {
            auto tail = stopWords.find(std::string_view(token).substr(j));
            if (tail != stopWords.end() && !tail->second) {
                cut = j;
                break;
            }
        }
        if (cut != 0) token.resize(cut);
        ++counts[token];
    }
    return counts;
}

// Returns a copy made under the lock, so the caller can walk it without holding `sync`.
std::set<std::string> fileSearchIndex::extensions() const {
    std::lock_guard lock(sync);
    return targetExts;
}

}  // namespace vorn
