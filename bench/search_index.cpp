// The search index on a generated storage tree (VORN_BENCH_SEARCH_FILES files,
// default 100,000, in about one folder per 100 files, names made of seeded
// words): the full indexing run, twice, against a bare Connector/C loop over
// the same files with its statements prepared once, and against a bulk load
// into a FULLTEXT table; then exact, prefix, AND and excluding searches against
// MATCH ... AGAINST on that table and a LIKE '%t%' scan. Runs against the
// private MariaDB that scripts/bench starts (the VORN_TEST_DB_* settings).
#include <fmt/printf.h>
#include <mysql.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bareDatabase.h"
#include "bench/harness.h"
#include "testing/tempdir.h"
#include "vesk/database/xsql.h"
#include "vesk/log/log.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/search/fileSearchIndex.h"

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

// The baseline: the same statements the index runs per file, each prepared
// once on one connection, over the file list as the generator made it.
class BareIndexer {
public:
    explicit BareIndexer(const Settings& s) : m_(connect(s, true)) {
        count_ = prepare("select count(*) from bare_file_master where filehash = ?");
        master_ = prepare("insert into bare_file_master(filehash, path, filename, ext) values(?, ?, ?, ?)");
        folder_ = prepare("insert into bare_foldername_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)");
        name_ = prepare("insert into bare_filename_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)");
    }
    ~BareIndexer() {
        for (MYSQL_STMT* st : {count_, master_, folder_, name_}) mysql_stmt_close(st);
        mysql_close(m_);
    }

    void index(const genFile& g, const vorn::fileSearchIndex& tokeniser) {
        int64_t hash = vorn::stringHash(g.path);
        MYSQL_BIND p{};
        p.buffer_type = MYSQL_TYPE_LONGLONG;
        p.buffer = &hash;
        if (mysql_stmt_bind_param(count_, &p) != 0 || mysql_stmt_execute(count_) != 0) die(mysql_stmt_error(count_));
        int64_t found = 0;
        MYSQL_BIND r{};
        r.buffer_type = MYSQL_TYPE_LONGLONG;
        r.buffer = &found;
        mysql_stmt_bind_result(count_, &r);
        while (mysql_stmt_fetch(count_) == 0) {
        }
        mysql_stmt_free_result(count_);
        if (found != 0) return;
        exec(master_, {text(g.path), text(g.name), text(g.ext)}, hash, true);
        for (const auto& [token, hits] : tokeniser.stringIndexing(g.folderText)) insertToken(folder_, token, hash, hits);
        for (const auto& [token, hits] : tokeniser.stringIndexing(g.nameOnly)) insertToken(name_, token, hash, hits);
    }

private:
    MYSQL_STMT* prepare(const char* sql) {
        MYSQL_STMT* st = mysql_stmt_init(m_);
        if (mysql_stmt_prepare(st, sql, std::char_traits<char>::length(sql)) != 0) die(mysql_stmt_error(st));
        return st;
    }
    static MYSQL_BIND text(const std::string& s) {
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        return b;
    }
    void exec(MYSQL_STMT* st, std::vector<MYSQL_BIND> texts, int64_t& hash, bool hashFirst) {
        MYSQL_BIND h{};
        h.buffer_type = MYSQL_TYPE_LONGLONG;
        h.buffer = &hash;
        texts.insert(hashFirst ? texts.begin() : texts.begin() + 1, h);
        if (mysql_stmt_bind_param(st, texts.data()) != 0 || mysql_stmt_execute(st) != 0) die(mysql_stmt_error(st));
    }
    void insertToken(MYSQL_STMT* st, const std::string& token, int64_t& hash, int64_t hits) {
        double order = static_cast<double>(hits / 1000);
        MYSQL_BIND b[4]{};
        b[0] = text(token);
        b[1].buffer_type = MYSQL_TYPE_LONGLONG;
        b[1].buffer = &hash;
        b[2].buffer_type = MYSQL_TYPE_LONGLONG;
        b[2].buffer = &hits;
        b[3].buffer_type = MYSQL_TYPE_DOUBLE;
        b[3].buffer = &order;
        if (mysql_stmt_bind_param(st, b) != 0 || mysql_stmt_execute(st) != 0) die(mysql_stmt_error(st));
    }

    MYSQL* m_;
    MYSQL_STMT *count_, *master_, *folder_, *name_;
};

double seconds(clk::time_point since) { return std::chrono::duration<double>(clk::now() - since).count(); }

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

    std::printf("\nFull indexing run of %d files (files/s)\n", s.files);
    double ours[2], bare[2];
    for (int pass = 0; pass < 2; ++pass) {
        auto start = clk::now();
        index->indexing(root, exts);
        ours[pass] = s.files / seconds(start);
        BareIndexer b(s);
        start = clk::now();
        for (const genFile& g : files) b.index(g, *index);
        bare[pass] = s.files / seconds(start);
        std::printf("run %d: ours %8.0f files/s  bare loop (prepared once) %8.0f files/s  ratio %.2f\n", pass + 1,
                    ours[pass], bare[pass], ours[pass] / bare[pass]);
        std::fflush(stdout);
    }

    // The same names bulk-loaded into one FULLTEXT table.
    run(m, "create table ft (filehash bigint not null primary key, path text not null, name varchar(512) not null, "
           "folder text not null, fulltext key ft_words(name, folder)) engine=InnoDB default charset=utf8");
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
        const double rate = s.files / seconds(start);
        std::printf("bulk load into a FULLTEXT table: %8.0f files/s  (ours run 1 / bulk %.2f)\n", rate,
                    ours[0] / rate);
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

    mysql_close(m);
    vorn::common.db.Close();
    MYSQL* c = connect(s, false);
    run(c, "drop database if exists " + s.database);
    mysql_close(c);
    return 0;
}
