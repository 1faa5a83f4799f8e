// The search index on a generated storage tree (VORN_BENCH_SEARCH_FILES files,
// default 100,000, in about one folder per 100 files, names made of seeded
// words). The full indexing run, first on empty tables and then again over
// the same files, three ways: ours (each folder's new files written at once),
// today's file-by-file writing of the same index, and a bare baseline that
// runs the same steps (the missing-file check, the walk, the folder's known
// hashes in one statement, one transaction of multi-row inserts per folder)
// on one Connector/C connection with its statements prepared once. The walks'
// pauses pass on a recording clock: they are counted and reported apart, not
// in the rates. Then searches against MATCH ... AGAINST on a FULLTEXT table of
// the same names and a LIKE '%t%' scan, among them one-word searches of 100
// hits or more filtered as the web route filters them. Medians of
// VORN_BENCH_SEARCH_RUNS runs (default 3); VORN_BENCH_SEARCH_INDEXING=0 fills
// the tables once and times the searches only. Runs against the private MariaDB
// that scripts/bench starts (the VORN_TEST_DB_* settings).
#include <fmt/printf.h>
#include <mysql.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bareDatabase.h"
#include "bench/harness.h"
#include "bench/keepAlive.h"
#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/pauseClock.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/helpers.h"
#include "vesk/files/files.h"
#include "vesk/http/http.h"
#include "vesk/util/path.h"
#include "vesk/database/xsql.h"
#include "vesk/log/log.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/web/webSearch.h"
#include "vornserver/web/web_testing.h"

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

using vbench::connect;
using vbench::die;
using vbench::run;

struct Settings : vbench::DbSettings {
    Settings() { database = "vorn_bench_search"; }
    int files = std::stoi(vbench::env("VORN_BENCH_SEARCH_FILES", "100000"));
};

// One generated file with what the index stores of it.
struct genFile {
    std::string path, name, ext, folderText, nameOnly;
};

// Words of two to four syllables, the same in every run.
std::vector<std::string> vocabulary(size_t count) {
    static const char* const syllables[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "we", "zo",
                                            "ba", "de", "fi", "go", "hu", "ja", "ke", "li", "mo", "ne", "pi"};
    std::mt19937 rng(7);
    std::vector<std::string> words;
    std::map<std::string, bool> seen;
    while (words.size() < count) {
        std::string w;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
        if (!seen.emplace(w, true).second) continue;
        words.push_back(w);
    }
    return words;
}

std::vector<genFile> generate(const std::string& root, int files, const std::vector<std::string>& words) {
    static const char* const exts[] = {"docx", "pdf", "xlsx", "txt"};
    std::mt19937 rng(11);
    const int folders = std::max(1, files / 100);
    const int tops = std::max(1, static_cast<int>(std::sqrt(folders)));
    std::vector<std::string> folderPaths;
    for (int f = 0; f < folders; ++f) {
        const std::string rel = "/" + words[(f % tops) * 7 % words.size()] + "_" + std::to_string(f % tops) + "/" +
                                words[rng() % words.size()] + " " + std::to_string(f);
        fs::create_directories(root + rel);
        folderPaths.push_back(rel);
    }
    std::vector<genFile> out;
    out.reserve(static_cast<size_t>(files));
    for (int i = 0; i < files; ++i) {
        genFile g;
        const std::string& folder = folderPaths[static_cast<size_t>(i) % folderPaths.size()];
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) g.nameOnly += (k ? " " : "") + words[rng() % words.size()];
        g.nameOnly += " " + std::to_string(i);
        g.ext = exts[rng() % std::size(exts)];
        g.name = g.nameOnly + "." + g.ext;
        g.path = root + folder + "/" + g.name;
        g.folderText = folder;
        std::FILE* f = std::fopen(g.path.c_str(), "w");
        if (f == nullptr) die("can't write " + g.path);
        std::fclose(f);
        out.push_back(std::move(g));
    }
    return out;
}

// The baseline: the run's steps on one bare connection. The missing-file
// check reads every master row and looks the path up on disk; the walk lists
// each folder sorted, looks at each entry without following links, and hands
// the new files of a folder (up to a pause's worth) to one transaction of
// multi-row inserts after one statement for their known hashes. Every
// statement is prepared once, one per row count.
class BareRun {
public:
    BareRun(const Settings& s, const vorn::fileSearchIndex& tokeniser, std::string root, std::set<std::string> exts)
        : root_(std::move(root)), m_(connect(s, true)), tokeniser_(tokeniser), exts_(std::move(exts)) {
        std::string sql = "select filehash from bare_file_master where filehash in (?";
        for (int i = 1; i < batch; ++i) sql += ", ?";
        known_ = prepare(sql + ")");
    }
    ~BareRun() {
        mysql_stmt_close(known_);
        for (auto& [key, st] : inserts_) mysql_stmt_close(st);
        mysql_close(m_);
    }

    long pauses = 0;

    void run() {
        missingFiles();
        walk(root_);
    }

private:
    static constexpr int batch = 100;
    struct pending {
        int64_t hash;
        std::string path, name, ext;
        std::map<std::string, int64_t> folder, nameTokens;
    };

    void missingFiles() {
        const std::string sql = "select path, filehash from bare_file_master";
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) die(mysql_error(m_));
        MYSQL_RES* r = mysql_use_result(m_);
        long n = 0;
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            struct stat st {};
            if (::stat(row[0], &st) != 0) die(std::string("missing ") + row[0]);
            if (++n % batch == 0) ++pauses;
        }
        mysql_free_result(r);
    }

    void walk(const std::string& dir) {
        auto [names, err] = vesk::files::ReadNames(dir);
        if (err || dir.find(".trash") != std::string::npos) return;
        std::vector<pending> waiting;
        long entries = 0;
        for (const std::string& name : names) {
            const std::string entry = dir + "/" + name;
            if (++entries % batch == 0) {
                write(waiting);
                ++pauses;
            }
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0) die("lstat " + entry);
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                write(waiting);
                walk(entry);
                continue;
            }
            const vesk::Path pieces = vesk::NewPath(entry);
            if (!exts_.contains(vorn::lowerText(pieces.Ext())) || entry.find(".trash") != std::string::npos) continue;
            const std::string parent = entry.substr(0, entry.rfind('/'));
            waiting.push_back({vorn::stringHash(entry), entry, pieces.FileName(), pieces.Ext(),
                               tokeniser_.stringIndexing(parent.substr(root_.size())),
                               tokeniser_.stringIndexing(pieces.FileNameOnly())});
        }
        write(waiting);
    }

    void write(std::vector<pending>& files) {
        if (files.empty()) return;
        std::vector<int64_t> hashes(batch);
        for (int i = 0; i < batch; ++i) hashes[i] = files[std::min<size_t>(i, files.size() - 1)].hash;
        std::vector<MYSQL_BIND> b(batch);
        for (int i = 0; i < batch; ++i) {
            b[i].buffer_type = MYSQL_TYPE_LONGLONG;
            b[i].buffer = &hashes[i];
        }
        if (mysql_stmt_bind_param(known_, b.data()) != 0 || mysql_stmt_execute(known_) != 0) {
            die(mysql_stmt_error(known_));
        }
        int64_t found = 0;
        MYSQL_BIND r{};
        r.buffer_type = MYSQL_TYPE_LONGLONG;
        r.buffer = &found;
        mysql_stmt_bind_result(known_, &r);
        std::set<int64_t> known;
        while (mysql_stmt_fetch(known_) == 0) known.insert(found);
        mysql_stmt_free_result(known_);

        std::vector<MYSQL_BIND> masters, folders, names;
        std::deque<double> orders;  // bound by address: never moved
        std::deque<int64_t> hits;
        for (pending& f : files) {
            if (!known.insert(f.hash).second) continue;
            masters.push_back(longlong(&f.hash));
            masters.push_back(text(f.path));
            masters.push_back(text(f.name));
            masters.push_back(text(f.ext));
            for (auto [tokens, out] : {std::pair{&f.folder, &folders}, std::pair{&f.nameTokens, &names}}) {
                for (const auto& [token, n] : *tokens) {
                    if (token.size() > 80) continue;
                    hits.push_back(n);
                    orders.push_back(static_cast<double>(n / 1000));
                    out->push_back(text(token));
                    out->push_back(longlong(&f.hash));
                    out->push_back(longlong(&hits.back()));
                    MYSQL_BIND d{};
                    d.buffer_type = MYSQL_TYPE_DOUBLE;
                    d.buffer = &orders.back();
                    out->push_back(d);
                }
            }
        }
        if (!masters.empty()) {
            vbench::run(m_, "start transaction");
            insert("bare_file_master(filehash, path, filename, ext)", masters);
            insert("bare_foldername_token(token, filehash, hits, order_hits)", folders);
            insert("bare_filename_token(token, filehash, hits, order_hits)", names);
            if (mysql_commit(m_) != 0) die(mysql_error(m_));
        }
        files.clear();
    }

    // Rows of four bound values, in statements of at most 128 rows, a power of two.
    void insert(const std::string& into, std::vector<MYSQL_BIND>& binds) {
        const size_t rows = binds.size() / 4;
        for (size_t at = 0; at < rows;) {
            size_t n = 128;
            while (n > rows - at) n /= 2;
            MYSQL_STMT*& st = inserts_[into + std::to_string(n)];
            if (st == nullptr) {
                std::string sql = "insert into " + into + " values(?, ?, ?, ?)";
                for (size_t k = 1; k < n; ++k) sql += ", (?, ?, ?, ?)";
                st = prepare(sql);
            }
            if (mysql_stmt_bind_param(st, binds.data() + at * 4) != 0 || mysql_stmt_execute(st) != 0) {
                die(mysql_stmt_error(st));
            }
            at += n;
        }
    }

    MYSQL_STMT* prepare(const std::string& sql) {
        MYSQL_STMT* st = mysql_stmt_init(m_);
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) die(mysql_stmt_error(st));
        return st;
    }
    static MYSQL_BIND text(const std::string& s) {
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        return b;
    }
    static MYSQL_BIND longlong(int64_t* v) {
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = v;
        return b;
    }

    std::string root_;
    MYSQL* m_;
    const vorn::fileSearchIndex& tokeniser_;
    std::set<std::string> exts_;
    MYSQL_STMT* known_;
    std::map<std::string, MYSQL_STMT*> inserts_;
};

double seconds(clk::time_point since) { return std::chrono::duration<double>(clk::now() - since).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds of each call of `query` for every item, as p50 and p99.
struct latency {
    double p50, p99;
};
latency measure(size_t n, const std::function<void(size_t)>& query) {
    std::vector<double> ms;
    for (size_t i = 0; i < n; ++i) {
        const auto start = clk::now();
        query(i);
        ms.push_back(seconds(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Rows of one text query with up to one text argument, fetched whole.
size_t fetchAll(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) die(sql + ": " + mysql_error(m));
    MYSQL_RES* r = mysql_store_result(m);
    size_t rows = r ? mysql_num_rows(r) : 0;
    if (r) mysql_free_result(r);
    return rows;
}

std::string quoted(MYSQL* m, const std::string& s) {
    std::string out(s.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m, out.data(), s.data(), s.size()));
    return "'" + out + "'";
}

}  // namespace

int main() {
    const Settings s;
    vtest::TempDir logs;
    vesk::InitLog(logs.str(), vesk::EnableWarnLog, 0, false);  // one info line per file would be the bench's output
    {
        MYSQL* m = connect(s, false);
        run(m, "drop database if exists " + s.database);
        run(m, "create database " + s.database);
        mysql_close(m);
    }
    auto [pool, err] = vesk::xsql::Pool::Open(
        fmt::sprintf("%s:%s@tcp(%s:%d)/%s?parseTime=true&loc=Local", s.user, s.password, s.host, s.port, s.database));
    if (err) die(err.text());
    vorn::common.db = vesk::xsql::DB(pool);

    vtest::TempDir storage;
    const std::string root = storage.str();
    vorn::common.VornServerInfo.ServerInfo.ServicePath = root;
    const std::vector<std::string> words = vocabulary(3000);
    std::printf("generating %d files ...\n", s.files);
    std::fflush(stdout);
    const std::vector<genFile> files = generate(root, s.files, words);

    auto index = vorn::createNewFileSearch(vorn::common.db);
    if (!index) die("no index tables");
    const std::vector<std::string> exts = {"docx", "pdf", "xlsx", "txt"};

    MYSQL* m = connect(s, true);
    for (const char* t : {"bare_file_master", "bare_filename_token", "bare_foldername_token"}) {
        const std::string like = std::string(t).replace(0, 4, "indexing");
        run(m, fmt::sprintf("create table %s like %s", t, like));
    }

    // The walks' pauses are recorded, not waited: the rates leave them out.
    auto pauses = std::make_shared<vtest::PauseRecorder>();
    vesk::ScopedClock recording(pauses);
    const int runs = std::max(1, std::stoi(vbench::env("VORN_BENCH_SEARCH_RUNS", "3")));
    std::printf("\nFull indexing run of %d files, files/s without the pauses, median of %d\n", s.files, runs);
    std::fflush(stdout);
    enum { atOnce, fileByFile, bareRun, ways };
    std::vector<double> rate[ways][2];
    size_t pauseCount[2] = {0, 0};
    // VORN_BENCH_SEARCH_INDEXING=0 fills the tables once and goes on to the searches.
    const bool compareRuns = vbench::env("VORN_BENCH_SEARCH_INDEXING", "1") != "0";
    if (!compareRuns) {
        index->reset();
        index->indexing(root, exts);
    }
    for (int r = 0; r < runs && compareRuns; ++r) {
        for (int way : {atOnce, fileByFile}) {
            index->reset();
            index->writeFoldersAtOnce(way == atOnce);
            for (int pass = 0; pass < 2; ++pass) {
                const size_t before = pauses->pauses().size();
                const auto start = clk::now();
                index->indexing(root, exts);
                rate[way][pass].push_back(s.files / seconds(start));
                pauseCount[pass] = pauses->pauses().size() - before;
            }
        }
        for (const char* t : {"bare_file_master", "bare_filename_token", "bare_foldername_token"}) {
            run(m, std::string("truncate table ") + t);
        }
        BareRun b(s, *index, root, {exts.begin(), exts.end()});
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = clk::now();
            b.run();
            rate[bareRun][pass].push_back(s.files / seconds(start));
        }
    }
    for (int pass = 0; pass < 2 && compareRuns; ++pass) {
        const double ours = median(rate[atOnce][pass]), today = median(rate[fileByFile][pass]),
                     bare = median(rate[bareRun][pass]);
        std::printf("%s run: ours %8.0f | file by file (before) %8.0f | bare (same steps) %8.0f | ours/before %.2f "
                    "ours/bare %.2f | %zu pauses (%zu ms) apart\n",
                    pass == 0 ? "first " : "second", ours, today, bare, ours / today, ours / bare, pauseCount[pass],
                    pauseCount[pass]);
    }
    std::fflush(stdout);

    // The same names bulk-loaded into one FULLTEXT table.
    // Two paths may share a 32-bit hash: the rows are keyed by a number of their own.
    run(m, "create table ft (id bigint not null auto_increment primary key, filehash bigint not null, path text not "
           "null, name varchar(512) not null, folder text not null, fulltext key ft_words(name, folder)) "
           "engine=InnoDB default charset=utf8");
    {
        const auto start = clk::now();
        for (size_t at = 0; at < files.size(); at += 1000) {
            std::string sql = "insert into ft(filehash, path, name, folder) values ";
            for (size_t i = at; i < std::min(files.size(), at + 1000); ++i) {
                const genFile& g = files[i];
                sql += fmt::sprintf("%s(%d, %s, %s, %s)", i > at ? "," : "", vorn::stringHash(g.path),
                                    quoted(m, g.path), quoted(m, g.nameOnly), quoted(m, g.folderText));
            }
            run(m, sql);
        }
        std::printf("(for reference, another design: a bulk load into a FULLTEXT table, %.0f files/s)\n",
                    s.files / seconds(start));
    }

    // Queries: words of names that exist, two of one name for AND.
    std::mt19937 rng(5);
    constexpr size_t queries = 200;
    struct queryWords {
        std::string a, b;
    };
    std::vector<queryWords> picks;
    for (size_t i = 0; i < queries; ++i) {
        const genFile& g = files[rng() % files.size()];
        const size_t space = g.nameOnly.find(' ');
        const std::string first = g.nameOnly.substr(0, space);
        const std::string rest = g.nameOnly.substr(space + 1);
        picks.push_back({first, rest.substr(0, rest.find(' '))});
    }
    struct kind {
        const char* name;
        int options;
        std::function<std::string(const queryWords&)> ourText, ourExclude, against, like;
    };
    const kind kinds[] = {
        {"exact", 0, [](const queryWords& q) { return q.a; }, [](const queryWords&) { return std::string(); },
         [](const queryWords& q) { return "+" + q.a; }, [](const queryWords& q) { return q.a; }},
        {"prefix", vorn::searchOption::prefix, [](const queryWords& q) { return q.a.substr(0, 4); },
         [](const queryWords&) { return std::string(); }, [](const queryWords& q) { return q.a.substr(0, 4) + "*"; },
         [](const queryWords& q) { return q.a.substr(0, 4); }},
        {"AND", vorn::searchOption::andMode, [](const queryWords& q) { return q.a + " " + q.b; },
         [](const queryWords&) { return std::string(); }, [](const queryWords& q) { return "+" + q.a + " +" + q.b; },
         [](const queryWords& q) { return q.a; }},
        {"excluding", 0, [](const queryWords& q) { return q.a; }, [](const queryWords& q) { return q.b; },
         [](const queryWords& q) { return "+" + q.a + " -" + q.b; }, [](const queryWords& q) { return q.a; }},
    };
    std::printf("\nSearches, %zu each (ms per search; ours with max_result 100 against whole results)\n", queries);
    for (const kind& k : kinds) {
        const latency o = measure(queries, [&](size_t i) {
            index->searchFiles(std::nullopt, k.ourText(picks[i]), k.ourExclude(picks[i]), 1000, 100, k.options);
        });
        const latency match = measure(queries, [&](size_t i) {
            fetchAll(m, "select filehash, path from ft where match(name, folder) against (" +
                            quoted(m, k.against(picks[i])) + " in boolean mode)");
        });
        const latency scan = measure(queries, [&](size_t i) {
            fetchAll(m, "select filehash, path from ft where name like " + quoted(m, "%" + k.like(picks[i]) + "%") +
                            " or folder like " + quoted(m, "%" + k.like(picks[i]) + "%"));
        });
        std::printf("%-9s ours p50 %7.2f p99 %7.2f | MATCH p50 %7.2f p99 %7.2f | LIKE scan p50 %7.2f p99 %7.2f | "
                    "ours/MATCH p50 %.2f\n",
                    k.name, o.p50, o.p99, match.p50, match.p99, scan.p50, scan.p99, o.p50 / match.p50);
    }

    // One word of 100 hits or more, filtered as /searchFiles filters its hits
    // (each hit resolved under the storage root and judged for a user, secret
    // folders on), with max_result 100, against MATCH ... AGAINST of the word.
    {
        std::map<std::string, std::set<size_t>> holders;
        for (size_t i = 0; i < files.size(); ++i) {
            for (const auto& [token, n] : index->stringIndexing(files[i].nameOnly)) holders[token].insert(i);
        }
        std::vector<std::string> popular;
        for (const auto& [word, in] : holders) {
            if (in.size() >= 100 && word.size() > 3) popular.push_back(word);
        }
        std::shuffle(popular.begin(), popular.end(), rng);
        if (popular.size() > queries) popular.resize(queries);
        if (!popular.empty()) {
            vorn::common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
            const vorn::pathUser who{"O1", "kim"};
            size_t kept = 0, matched = 0;
            auto oursOf = [&](const std::string& word) {
                vesk::PathResolver resolver(root);
                const vorn::searchFilter visible = vorn::webSearchFilter(who, resolver, root);
                const vorn::searchLook look = vorn::webSearchLook(resolver);
                return index->searchFiles(std::nullopt, word, "", 1000, 100, 0, visible, look).size();
            };
            auto theirsOf = [&](const std::string& word) {
                return fetchAll(m, "select filehash, path from ft where match(name, folder) against (" +
                                       quoted(m, "+" + word) + " in boolean mode)");
            };
            auto ours = [&](size_t i) { return oursOf(popular[i]); };
            auto theirs = [&](size_t i) { return theirsOf(popular[i]); };
            // Each kind in a row of its own, then the two alternating word by
            // word (the one asked first alternating too): a run of one kind
            // keeps the database's caches warm for that kind, so both are shown.
            const latency o = measure(popular.size(), [&](size_t i) { kept += ours(i); });
            const latency match = measure(popular.size(), [&](size_t i) { matched += theirs(i); });
            std::vector<double> alternate[2];
            for (size_t i = 0; i < popular.size(); ++i) {
                for (const int which : {int(i % 2), int(1 - i % 2)}) {
                    const auto start = clk::now();
                    which == 0 ? ours(i) : theirs(i);
                    alternate[which].push_back(seconds(start) * 1000);
                }
            }
            const latency statement = measure(popular.size(), [&](size_t i) {
                std::string sql;
                for (const char* t : {"indexing_tag_token", "indexing_filename_token", "indexing_foldername_token"}) {
                    sql += fmt::sprintf("%sselect t.filehash, t.token, m.path from %s t join indexing_file_master m on "
                                        "m.filehash = t.filehash where t.token in (%s)",
                                        sql.empty() ? "" : " union all ", t, quoted(m, popular[i]));
                }
                fetchAll(m, sql);
            });
            std::printf("one word: its rows of the three tables in one text statement p50 %7.2f p99 %7.2f\n",
                        statement.p50, statement.p99);
            std::printf("one word, %zu words of %.0f hits on average: route's search p50 %7.2f p99 %7.2f (%.0f kept) | "
                        "MATCH p50 %7.2f p99 %7.2f | ours/MATCH p50 %.2f\n",
                        popular.size(), double(matched) / popular.size(), o.p50, o.p99,
                        double(kept) / popular.size(), match.p50, match.p99, o.p50 / match.p50);
            const double oursAlt = median(alternate[0]), theirsAlt = median(alternate[1]);
            std::printf("one word, the two alternating: route's search p50 %7.2f | MATCH p50 %7.2f | ours/MATCH p50 "
                        "%.2f\n",
                        oursAlt, theirsAlt, oursAlt / theirsAlt);
            // The hits looked at by the caller alone against the caller with
            // the helpers, alternating word by word.
            std::vector<double> helped[2];
            for (size_t i = 0; i < popular.size(); ++i) {
                for (const int which : {int(i % 2), int(1 - i % 2)}) {
                    vesk::Helpers::get().enabled = which == 0;
                    const auto start = clk::now();
                    ours(i);
                    helped[which].push_back(seconds(start) * 1000);
                }
            }
            vesk::Helpers::get().enabled = true;
            std::printf("one word, hits looked at with the helpers against the caller alone, alternating: p50 %7.2f "
                        "against %7.2f: %.2f\n",
                        median(helped[0]), median(helped[1]), median(helped[0]) / median(helped[1]));
            // The words of most hits (450 or more where the tree has them),
            // alternating with MATCH.
            std::vector<std::pair<size_t, std::string>> byHits;
            for (const auto& [word, in] : holders) {
                if (word.size() > 3) byHits.emplace_back(in.size(), word);
            }
            std::sort(byHits.rbegin(), byHits.rend());
            std::vector<std::string> crowded;
            for (const auto& [n, word] : byHits) {
                if (crowded.size() == 50 || (n < 450 && crowded.size() >= 10)) break;
                crowded.push_back(word);
            }
            if (!crowded.empty()) {
                std::vector<double> many[2];
                size_t manyHits = 0;
                for (int round = 0; round < 3; ++round) {
                    for (size_t i = 0; i < crowded.size(); ++i) {
                        for (const int which : {int(i % 2), int(1 - i % 2)}) {
                            const auto start = clk::now();
                            if (which == 0) {
                                oursOf(crowded[i]);
                            } else {
                                manyHits += theirsOf(crowded[i]);
                            }
                            many[which].push_back(seconds(start) * 1000);
                        }
                    }
                }
                std::printf("one word, %zu words of %.0f hits on average, alternating, 3 rounds: route's search p50 "
                            "%7.2f | MATCH p50 %7.2f | ours/MATCH p50 %.2f\n",
                            crowded.size(), double(manyHits) / double(3 * crowded.size()), median(many[0]),
                            median(many[1]), median(many[0]) / median(many[1]));
            }

            // The same words through /searchFiles itself: the route dispatcher
            // served over HTTP on 127.0.0.1 in this process, a browser logged
            // in as that user, the real clock for the service's deadlines.
            vesk::Clock::use(nullptr);
            vorn::common.search = index;
            vorn::common.VornServerInfo.VornHQInfo.InProc = true;  // no headquarters to ask at login
            vorn::common.VornServerInfo.IndexingInfo.MaxRange = 1000;
            vorn::common.VornServerInfo.IndexingInfo.MaxResult = 100;
            vtest::AdminTables admin(vorn::common.db);
            admin.addUser(vtest::webUser(who.userID, "bench-pw", who.orgID));
            vtest::secretFolderTables(vorn::common.db);
            vtest::FakeBin bin;
            bin.program("ifconfig", "eth0: flags=4163<UP>  mtu 1500\n        ether 02:42:0a:00:00:09\n");
            vtest::WebService web;
            vtest::Browser browser(web.port());
            if (browser.post("/login", {{"id", {who.userID}}, {"pwd", {"bench-pw"}}})["result"] != true) {
                die("the bench user cannot log in to the web service");
            }
            // A browser keeps its connection (one kept alive by hand, carrying
            // the session cookie), so the route is timed on one; the curl
            // client of the tests, a connection per request, stands beside it.
            // The service closes a connection after so many requests, as it
            // announces; the browser then opens another with its cookie.
            int fd = -1;
            std::string cookie;
            auto ask = [&](const std::string& target, const vesk::http::Form& form, std::string& answer) {
                if (fd < 0 && (fd = vbench::connectLoopback(web.port())) < 0) return false;
                bool closing = false;
                const bool ok = vbench::roundTrip(fd, closing, cookie, target, vesk::http::EncodeForm(form), &answer);
                if (!ok || closing) {
                    ::close(fd);
                    fd = -1;
                }
                return ok;
            };
            std::string answer;
            if (!ask("/login", {{"id", {who.userID}}, {"pwd", {"bench-pw"}}}, answer) ||
                nlohmann::json::parse(answer).value("result", false) != true) {
                die("the bench user cannot log in over a kept-alive connection");
            }
            size_t found = 0, asked = 0;
            auto route = [&](size_t i) {
                if (!ask("/searchFiles", {{"search_string", {popular[i]}}}, answer)) die("/searchFiles failed");
                found += nlohmann::json::parse(answer).value("result_files", 0);
                ++asked;
            };
            // A few rounds, each with both kinds in a row and then alternating
            // word by word: one round's medians move with what else the machine
            // and the database do meanwhile, so the rounds' spread is shown and
            // the figures are taken over all of them. The per-word ratio sets
            // each search beside the MATCH of the same word asked next to it.
            constexpr int rounds = 5;
            std::vector<double> rowOurs, rowTheirs, both[2], perWord, roundRatios;
            auto timed = [](std::vector<double>& into, const std::function<void()>& call) {
                const auto start = clk::now();
                call();
                into.push_back(seconds(start) * 1000);
                return into.back();
            };
            for (int round = 0; round < rounds; ++round) {
                for (size_t i = 0; i < popular.size(); ++i) timed(rowOurs, [&] { route(i); });
                for (size_t i = 0; i < popular.size(); ++i) timed(rowTheirs, [&] { theirs(i); });
                std::vector<double> ours, match;
                for (size_t i = 0; i < popular.size(); ++i) {
                    double pair[2];
                    for (const int which : {int(i % 2), int(1 - i % 2)}) {
                        pair[which] = which == 0 ? timed(ours, [&] { route(i); }) : timed(match, [&] { theirs(i); });
                    }
                    perWord.push_back(pair[0] / pair[1]);
                }
                roundRatios.push_back(median(ours) / median(match));
                both[0].insert(both[0].end(), ours.begin(), ours.end());
                both[1].insert(both[1].end(), match.begin(), match.end());
            }
            const auto [lowRound, highRound] = std::minmax_element(roundRatios.begin(), roundRatios.end());
            // What the exchange itself costs: a page of no records on the same
            // connection, session and guards.
            const latency empty = measure(popular.size(), [&](size_t) {
                ask("/getSearchFiles", {{"start_index", {"0"}}, {"records", {"0"}}}, answer);
            });
            const latency fresh = measure(popular.size(), [&](size_t i) {
                browser.post("/searchFiles", {{"search_string", {popular[i]}}});
            });
            if (fd >= 0) ::close(fd);
            std::printf("one word over HTTP, kept alive, %d rounds: /searchFiles p50 %7.2f (%.0f kept) against MATCH "
                        "p50 %7.2f in a row: %.2f | alternating: /searchFiles %.2f, MATCH %.2f: %.2f (rounds %.2f-%.2f), "
                        "per word p50 %.2f | an empty /getSearchFiles p50 %.2f; a connection per request (curl): "
                        "/searchFiles p50 %.2f\n",
                        rounds, median(rowOurs), double(found) / double(asked), median(rowTheirs),
                        median(rowOurs) / median(rowTheirs), median(both[0]), median(both[1]),
                        median(both[0]) / median(both[1]), *lowRound, *highRound, median(perWord), empty.p50,
                        fresh.p50);
        }
    }

    mysql_close(m);
    vorn::common.db.Close();
    MYSQL* c = connect(s, false);
    run(c, "drop database if exists " + s.database);
    mysql_close(c);
    return 0;
}
