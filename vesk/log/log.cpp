#include "vesk/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/cmdline/cmdline.h"
#include "vesk/crypto/hash.h"
#include "vesk/log/batch.h"
#include "vesk/util/path.h"

namespace vesk {

// Constant-initialised, so code running before main can log already.
constinit Logger Trace("TRACE:", false, EnableTraceLog);
constinit Logger Info("INFO:", false, EnableInfoLog);
constinit Logger Warn("WARNING:", true, EnableWarnLog);
constinit Logger Err("ERROR:", true, 0);
constinit Logger Critical("CRITICAL:", true, 0);

namespace {

using namespace std::chrono_literals;

constexpr size_t maxRememberedLines = 1000;

bool writeAll(int fd, std::string_view data) { return !io::WriteAll(fd, data); }

bool startsWithKeptPrefix(std::string_view line) {
    return line.starts_with("ERROR") || line.starts_with("CRITICAL") || line.starts_with("WARNING");
}

void printOut(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

struct DuplicatedLog {
    std::string message;  // the whole line first left out
    uint64_t times = 0;   // lines with this text left out
};

// The one writer of the process. Every member is guarded by `syncLog`.
struct LogWriter {
    std::mutex syncLog;
    bool setup = false;
    std::string basePath;
    std::string fullPath;
    int latestMonth = 0;
    std::deque<uint32_t> logSlot;
    std::unordered_set<uint32_t> logMap;
    std::unordered_map<uint32_t, DuplicatedLog> duplicatedLogs;
    // A failing day file is reported once on standard error, again only after
    // a line has been written since.
    bool failureReported = false;
    // Today's file, kept open between lines; `dayKey` is its date as
    // YYYYMMDD, 0 when none is open.
    UniqueFd dayFd;
    int dayKey = 0;
    std::string dayFile;
    Clock::time_point lastGoneCheck{};

    void resetLogSlot() {
        logSlot.clear();
        logMap.clear();
        duplicatedLogs.clear();
    }

    // Whether `line` repeats a remembered text of this month; remembers it.
    bool checkDuplicate(std::string_view line) {
        std::string_view key;
        if (size_t pos = line.find(": "); pos != std::string_view::npos) {
            key = line.substr(pos + 2);
        } else if (size_t blank = line.find(' '); blank != std::string_view::npos) {
            key = line.substr(blank + 1);
        } else {
            return false;
        }
        const uint32_t h = StringHash(key);
        bool repeat = false;
        if (startsWithKeptPrefix(line)) {
            if (auto it = duplicatedLogs.find(h); it != duplicatedLogs.end()) {
                ++it->second.times;
                return true;
            }
            if (logMap.count(h) != 0) {
                duplicatedLogs[h] = DuplicatedLog{std::string(line), 1};
                repeat = true;
            }
        }
        if (logSlot.size() >= maxRememberedLines) {
            logMap.erase(logSlot.front());
            logSlot.pop_front();
        } else {
            logSlot.push_back(h);
            logMap.insert(h);
        }
        return repeat;
    }

    void reportFailure(const std::string& what, const std::string& file, int error) {
        if (failureReported) return;
        failureReported = true;
        std::string text = fmt::sprintf("log: can't %s the log file '%s': %s\n", what, file,
                                        io::ErrnoText(error));
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    // The held day file was removed or replaced by hand: lines written to it
    // would be lost. Asked at most once a second, since a check costs a system
    // call per line otherwise; the truncation, which replaces day files of this
    // process, lets the writer know at once (dropHeld).
    bool dayFileGone(Clock::time_point now) {
        if (now >= lastGoneCheck && now - lastGoneCheck < std::chrono::seconds(1)) return false;
        lastGoneCheck = now;
        struct stat st;
        return ::fstat(dayFd.get(), &st) != 0 || st.st_nlink == 0;
    }

    // Lets go of the held day file when it is the file (dev, ino): it is being
    // replaced or deleted.
    void dropHeld(dev_t dev, ino_t ino) {
        std::lock_guard lock(syncLog);
        struct stat st;
        if (dayFd && ::fstat(dayFd.get(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            dayFd.reset();
            dayKey = 0;
        }
    }

    // Opens the day file of `t` unless it is the one held; false when it cannot be opened.
    bool holdDayFile(const std::tm& t, Clock::time_point now) {
        const int key = dayKeyOf(t);
        if (dayFd && key == dayKey && !dayFileGone(now)) return true;
        lastGoneCheck = now;
        dayFd.reset();
        dayKey = 0;
        fullPath = JoinPath(basePath, fmt::sprintf("%04d%02d", t.tm_year + 1900, t.tm_mon + 1));
        ::mkdir(fullPath.c_str(), GeneralFolderPermission);  // an existing folder is fine
        dayFile = JoinPath(fullPath, fmt::sprintf("%02d.log", t.tm_mday));
        dayFd = UniqueFd(::open(dayFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, ReadWritePermission));
        if (!dayFd) return false;
        dayKey = key;
        return true;
    }

    static int dayKeyOf(const std::tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; }

    // Takes `line`, handed over at `at`, through the month's memory and the
    // day file; true when it belongs in the held day file (not a repeat, the
    // file open). `gathered`: lines of the held file not written yet; a line
    // of another day writes them first, so that none lands in the wrong day.
    bool take(std::string_view line, Clock::time_point at, Clock::time_point now, std::string* gathered) {
        const std::tm t = localTime(at);
        const int month = t.tm_mon + 1;
        if (latestMonth == 0 || latestMonth != month) resetLogSlot();
        latestMonth = month;

        if (gathered != nullptr && !gathered->empty() && dayKeyOf(t) != dayKey) {
            if (dayFd) writeDayFile(*gathered);
            gathered->clear();
        }
        if (!holdDayFile(t, now)) {
            // The line is not lost: standard output still gets it.
            reportFailure("open", dayFile, errno);
            return false;
        }
        return !checkDuplicate(line);
    }

    // Appends to the held day file; returns the bytes written.
    size_t writeDayFile(std::string_view bytes) {
        if (!writeAll(dayFd.get(), bytes)) {
            reportFailure("write", dayFile, errno);
            dayFd.reset();  // opened afresh for the next line
            dayKey = 0;
            return 0;
        }
        failureReported = false;
        return bytes.size();
    }

    size_t write(std::string_view line) {
        std::lock_guard lock(syncLog);
        if (!setup) {
            printOut(line);
            return 0;
        }
        const Clock::time_point now = Clock::current().now();
        const bool toFile = take(line, now, now, nullptr);
        printOut(line);
        return toFile ? writeDayFile(line) : 0;
    }

    // The lines a batch kept (line i ends at ends[i] of `lines` and was logged
    // at handedAt[i]): each taken as `write` takes one, then all written in
    // one piece to standard output and to the day file.
    void writeKept(std::string_view lines, const std::vector<size_t>& ends,
                   const std::vector<Clock::time_point>& handedAt) {
        std::lock_guard lock(syncLog);
        if (!setup) {
            printOut(lines);
            return;
        }
        const Clock::time_point now = Clock::current().now();
        std::string gathered;
        gathered.reserve(lines.size());
        size_t from = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const std::string_view line = lines.substr(from, ends[i] - from);
            from = ends[i];
            if (take(line, handedAt[i], now, &gathered)) gathered += line;
        }
        printOut(lines);
        if (!gathered.empty() && dayFd) writeDayFile(gathered);
    }

    void reset() {
        std::lock_guard lock(syncLog);
        setup = false;
        basePath.clear();
        fullPath.clear();
        latestMonth = 0;
        resetLogSlot();
        failureReported = false;
        dayFd.reset();
        dayKey = 0;
        dayFile.clear();
    }
};

// The writer and the truncation task outlive static destruction on purpose:
// tasks that are still running when the process exits may log to the end.
LogWriter& writer() {
    static LogWriter* w = std::make_unique<LogWriter>().release();
    return *w;
}

// The lines this thread's batches keep. `batchDepth`, the batches open on the
// thread, is a plain value: a line logged while the thread's objects are
// destroyed at its end looks at it and never at the kept lines.
constinit thread_local int batchDepth = 0;

// A kept line waits at most this long: a request that logs and then waits
// (for another request, a program, a lock) has its lines in the log while it
// waits, as an operator watching the log expects.
std::atomic<int64_t> holdNs{std::chrono::nanoseconds(LogBatch::hold).count()};

struct KeptLines;

// Every thread's kept lines, for the task that writes those held too long.
// Never destroyed: threads end, and the task runs, while the process exits.
struct KeptRegistry {
    std::mutex sync;  // taken before a KeptLines' own lock
    std::unordered_set<KeptLines*> all;
    bool started = false;
    // The task sleeps on `wake` while no thread keeps a line, so an idle
    // server does not look at every connection's lines 50 times a second; the
    // first line kept after that wakes it. Set under `sync`.
    std::atomic<bool> parked{false};
    std::condition_variable wake;
};

KeptRegistry& keptRegistry() {
    static KeptRegistry* r = new KeptRegistry;
    return *r;
}

void writeHeldTooLong();
void wakeHeldTooLong();

// Passes of the task that find no line kept before it parks.
constexpr int idleBeforeParking = 50;

struct KeptLines {
    std::mutex sync;  // the thread's own lines against the task that writes held ones
    std::string lines;
    std::vector<size_t> ends;
    std::vector<Clock::time_point> handedAt;
    std::chrono::steady_clock::time_point firstKept{};

    KeptLines() {
        KeptRegistry& r = keptRegistry();
        std::lock_guard lock(r.sync);
        r.all.insert(this);
        if (!r.started) {
            r.started = true;
            std::thread([] { writeHeldTooLong(); }).detach();
        }
    }
    ~KeptLines() {
        KeptRegistry& r = keptRegistry();
        std::lock_guard lock(r.sync);
        r.all.erase(this);
        std::lock_guard own(sync);
        try {
            write();
        } catch (...) {
            // The thread is ending: its last lines are lost rather than the process.
        }
    }
    KeptLines(const KeptLines&) = delete;
    KeptLines& operator=(const KeptLines&) = delete;

    // Under `sync`.
    void write() {
        if (ends.empty()) return;
        try {
            writer().writeKept(lines, ends, handedAt);
        } catch (...) {
            clear();  // never written twice
            throw;
        }
        clear();
    }

    void clear() {
        lines.clear();
        ends.clear();
        handedAt.clear();
        // A thread per connection keeps these for as long as it lives: one
        // request that logged much does not leave it holding that much.
        if (lines.capacity() > 16 * 1024) std::string().swap(lines);
        if (ends.capacity() > 256) {
            std::vector<size_t>().swap(ends);
            std::vector<Clock::time_point>().swap(handedAt);
        }
    }
};

KeptLines& kept() {
    thread_local KeptLines k;
    return k;
}

// The task behind the hold: looks at every thread's kept lines once a hold
// and writes those kept longer (so a line waits two holds at most).
void writeHeldTooLong() {
    KeptRegistry& r = keptRegistry();
    int idle = 0;  // passes in a row that found no line kept
    for (;;) {
        const auto pause = std::chrono::nanoseconds(holdNs.load(std::memory_order_relaxed));
        std::this_thread::sleep_for(std::clamp(pause, std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                                               std::chrono::nanoseconds(std::chrono::milliseconds(50))));
        // The hold as it is now, not as it was before the pause.
        const auto hold = std::chrono::nanoseconds(holdNs.load(std::memory_order_relaxed));
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock lock(r.sync);
        // Parked before the look: a thread that keeps its first line after
        // the look finds it parked and wakes it (writeLine).
        const bool park = idle >= idleBeforeParking;
        if (park) r.parked.store(true);
        bool anyKept = false;
        for (KeptLines* k : r.all) {
            std::lock_guard own(k->sync);
            if (k->ends.empty()) continue;
            anyKept = true;
            if (now - k->firstKept < hold) continue;
            try {
                k->write();
            } catch (...) {
                // Logging must never end the process.
            }
        }
        idle = anyKept ? 0 : idle + 1;
        if (!park) continue;
        if (anyKept) {
            r.parked.store(false);
            continue;
        }
        r.wake.wait(lock, [&] { return !r.parked.load(); });
        idle = 0;
    }
}

// The task parked: wakes it for the line this thread has just kept.
void wakeHeldTooLong() {
    KeptRegistry& r = keptRegistry();
    if (!r.parked.load()) return;
    {
        std::lock_guard lock(r.sync);
        r.parked.store(false);
    }
    r.wake.notify_one();
}

// The truncation task, one per process; it runs until the process ends (a
// test's reset stops and joins it).
struct Truncation {
    std::mutex logSync;  // serialises InitLog
    std::jthread task;
};

Truncation& truncation() {
    static Truncation* t = std::make_unique<Truncation>().release();
    return *t;
}

void logTruncate(std::stop_token stop, std::string basePath, int keepDays, bool noKeepAnyLog,
                 Clock::time_point lastChecked) {
    for (;;) {
        if (!Clock::current().sleepFor(12h, stop)) return;
        const Clock::time_point now = Clock::current().now();
        if (now - lastChecked <= 24h) continue;
        lastChecked = now;
        log::truncatePass(basePath, keepDays, noKeepAnyLog, now);
    }
}

std::string_view baseName(std::string_view file) {
    size_t slash = file.rfind('/');
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

bool fileExists(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

void InitLog(const std::string& logPath, int enableLogs, int keepDays, bool noKeepAnyLog) {
    Truncation& tr = truncation();
    std::lock_guard lock(tr.logSync);
    LogWriter& w = writer();
    {
        std::lock_guard writeLock(w.syncLog);
        if (w.setup) throw std::runtime_error("Can't call InitLog multiple time");
        w.setup = true;
        w.basePath = logPath;
        w.fullPath.clear();
        w.latestMonth = 0;
        w.resetLogSlot();
        w.failureReported = false;
        w.dayFd.reset();
        w.dayKey = 0;
    }
    ::mkdir(logPath.c_str(), GeneralFolderPermission);  // an existing folder is fine
    if (keepDays > 0) {
        const Clock::time_point lastChecked = Clock::current().now() - 24h;
        tr.task = std::jthread(logTruncate, logPath, keepDays, noKeepAnyLog, lastChecked);
    }
    for (Logger* l : {&Trace, &Info, &Warn, &Err, &Critical}) l->applyMask(enableLogs);
}

void Logger::applyMask(int mask) {
    enabled_.store(maskBit_ == 0 || (mask & maskBit_) != 0, std::memory_order_relaxed);
}

std::string escapeControls(std::string_view text, bool keepTabs) {
    std::string out;
    out.reserve(text.size());
    // Runs of printable bytes go over whole: a log line is mostly one run.
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || (keepTabs && c == '\t')) continue;
        out.append(text.substr(from, i - from));
        from = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", u);
        }
    }
    out.append(text.substr(from));
    return out;
}

std::string Logger::badFormat(std::string_view format) {
    return fmt::sprintf("%s (the values do not match this format)", format);
}

std::string Logger::formatLine(const std::source_location& where, std::string_view text) const {
    const std::tm t = localTime(Clock::current().now());
    std::string line = fmt::sprintf("%s%02d:%02d:%02d ", prefix_, t.tm_hour, t.tm_min, t.tm_sec);
    if (withPosition_) {
        line += baseName(where.file_name());
        line += fmt::sprintf(":%d: ", where.line());
    }
    // A text of several lines (a stack) keeps them, each after the first
    // indented, so that no line of it reads as a line of its own; control
    // characters but tabs (a report's indentation) are escaped.
    const std::string_view body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    size_t from = 0;
    for (size_t at = body.find('\n'); at != std::string_view::npos; at = body.find('\n', from)) {
        line += escapeControls(body.substr(from, at - from), true);
        line += "\n\t";
        from = at + 1;
    }
    line += escapeControls(body.substr(from), true);
    line += '\n';
    return line;
}

void Logger::Println(std::string_view text, std::source_location where) { Output(where, text); }

void Logger::Output(const std::source_location& where, std::string_view text) {
    if (!enabled()) return;
    try {
        std::string line;
        {
            std::lock_guard lock(sync_);
            line = formatLine(where, text);
        }
        log::writeLine(line);
    } catch (...) {
        // Logging must never end the work of the code that logs.
    }
}

LogBatch::LogBatch() { ++batchDepth; }

void LogBatch::holdForTests(std::chrono::nanoseconds longest) {
    holdNs.store(longest.count(), std::memory_order_relaxed);
}

bool LogBatch::parkedForTests() { return keptRegistry().parked.load(); }

LogBatch::~LogBatch() {
    if (--batchDepth > 0) return;
    flush();
}

void LogBatch::flush() {
    try {
        KeptLines& k = kept();
        std::lock_guard own(k.sync);
        k.write();
    } catch (...) {
        // Logging must never end the work of the code that logs.
    }
}

namespace log {

size_t writeLine(std::string_view line) {
    if (batchDepth == 0) return writer().write(line);
    KeptLines& k = kept();
    std::unique_lock own(k.sync);
    const size_t count = k.ends.size();
    try {
        if (count == 0) k.firstKept = std::chrono::steady_clock::now();
        k.lines.append(line);
        k.ends.push_back(k.lines.size());
        k.handedAt.push_back(Clock::current().now());
    } catch (...) {
        // No memory to keep it: the line goes out at once, after those kept before.
        k.ends.resize(count);
        k.handedAt.resize(count);
        k.lines.resize(count == 0 ? 0 : k.ends.back());
        k.write();
        own.unlock();
        return writer().write(line);
    }
    // A critical line, and a line logged while an exception unwinds (the
    // process may be about to end), are written at once.
    if (line.starts_with("CRITICAL") || std::uncaught_exceptions() > 0 || k.lines.size() > LogBatch::limit) {
        k.write();
    }
    own.unlock();  // the registry's lock is taken before a thread's own
    if (count == 0) wakeHeldTooLong();
    return 0;
}

void resetForTests() {
    Truncation& tr = truncation();
    std::lock_guard lock(tr.logSync);
    if (tr.task.joinable()) {
        tr.task.request_stop();
        tr.task.join();
    }
    tr.task = std::jthread();
    writer().reset();
    for (Logger* l : {&Trace, &Info, &Warn, &Err, &Critical})
        l->applyMask(EnableInfoLog | EnableWarnLog);
}

void truncatePass(const std::string& basePath, int keepDays, bool noKeepAnyLog,
                  std::chrono::system_clock::time_point now) {
    const std::tm t = localTime(now);
    const std::string monthFolder = JoinPath(basePath, fmt::sprintf("%04d%02d", t.tm_year + 1900, t.tm_mon + 1));
    for (int day = 1; day <= t.tm_mday - keepDays; ++day) {
        const std::string file = JoinPath(monthFolder, fmt::sprintf("%02d.log", day));
        if (!fileExists(file)) continue;
        if (noKeepAnyLog) {
            struct stat deleted;
            const bool known = ::stat(file.c_str(), &deleted) == 0;
            ::unlink(file.c_str());
            if (known) writer().dropHeld(deleted.st_dev, deleted.st_ino);
        } else {
            truncateLog(file);
        }
    }
}

void truncateLog(const std::string& file) {
    const std::string tmp = file + ".tmp";
    UniqueFd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, ReadWritePermission));
    if (!out) return;
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        out.close();
        ::unlink(tmp.c_str());
        return;
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0) st.st_size = -1;
    bool written = true;
    off_t read = 0;
    for (;;) {
        auto [line, count] = ReadLine(in.get());
        if (count == 0) break;
        read += static_cast<off_t>(count);
        if (startsWithKeptPrefix(line) && !writeAll(out.get(), line)) {
            written = false;
            break;
        }
    }
    in.close();
    // A copy that could not be read or written whole must not replace the day
    // file: its warning and error lines would be lost.
    if (!out.close() || !written || read < st.st_size) {
        ::unlink(tmp.c_str());
        return;
    }
    struct stat replaced;
    const bool known = ::stat(file.c_str(), &replaced) == 0;
    ::rename(tmp.c_str(), file.c_str());  // replaces the day file in one step
    if (known) writer().dropHeld(replaced.st_dev, replaced.st_ino);
}

}  // namespace log

}  // namespace vesk
