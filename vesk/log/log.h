#pragma once
// The levelled log of both programs: five loggers feeding one writer that keeps
// a file per day (<log path>/<YYYYMM>/<DD>.log), copies every line to standard
// output and leaves repeated warnings, errors and critical lines out of the file.
// Today's file stays open between lines; it is opened afresh when the day
// changes, at once when the truncation replaces or deletes it, and within a
// second when it was removed or replaced by hand (those lines still reach
// standard output).
//
// A logger never throws to the code that logs: a full or missing log disk must
// not take a connection or a background task down.

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

namespace vesk {

namespace log {
void resetForTests();
}

// `text` with its control characters written as escapes ("\\n", "\\r",
// "\\t", "\\x1b"): a value a client chose (a login ID, a path) cannot start
// a line of its own in the log nor move the cursor of a terminal showing it.
// `keepTabs`: tabs stay as they are.
std::string escapeControls(std::string_view text, bool keepTabs = false);

namespace log {

// A value as Printf fills it in: texts with their controls escaped, anything
// else as it is.
template <class T>
decltype(auto) shown(const T& value) {
    if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
        return value == nullptr ? std::string("(null)") : escapeControls(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escapeControls(value);
    } else {
        return (value);
    }
}

}  // namespace log

inline constexpr int EnableTraceLog = 1, EnableInfoLog = 2, EnableWarnLog = 4, EnableAllLogs = 7;

// Modes of the folders and files the log writer creates.
inline constexpr mode_t GeneralFolderPermission = 0766;
inline constexpr mode_t ReadWritePermission = 0666;

// Sets the writer up once per process: day files under `logPath`, the loggers
// enabled by `enableLogs` (errors and critical lines always), and, when
// `keepDays` > 0, the task that cuts day files older than `keepDays` down to
// their warning, error and critical lines (deletes them when `noKeepAnyLog`).
// A second call throws std::runtime_error("Can't call InitLog multiple time").
void InitLog(const std::string& logPath, int enableLogs, int keepDays, bool noKeepAnyLog);

// A format text together with the source position of the logging call.
struct FormatAt {
    FormatAt(const char* text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}
    FormatAt(std::string_view text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}
    FormatAt(const std::string& text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}

    std::string_view format;
    std::source_location where;
};

class Logger {
public:
    // `maskBit` 0: always enabled. Before InitLog the loggers follow the mask
    // both programs use (info and warning on, trace off).
    constexpr Logger(const char* prefix, bool withPosition, int maskBit)
        : prefix_(prefix),
          withPosition_(withPosition),
          maskBit_(maskBit),
          enabled_(maskBit == 0 || (maskBit & (EnableInfoLog | EnableWarnLog)) != 0) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // "%s"/"%d" format filled with fmt::sprintf, each text value with its
    // control characters escaped. A format that does not match its values
    // logs the format itself with a note instead of throwing.
    template <class... Args>
    void Printf(FormatAt format, const Args&... args) {
        if (!enabled()) return;
        std::string text;
        try {
            text = fmt::sprintf(format.format, log::shown(args)...);
        } catch (...) {
            text = badFormat(format.format);
        }
        Output(format.where, text);
    }

    void Println(std::string_view text, std::source_location where = std::source_location::current());

    // A ready text with a position chosen by the caller (checkErr passes its
    // own caller's position).
    void Output(const std::source_location& where, std::string_view text);

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // The whole line as this logger writes it (prefix, time, position, text,
    // newline); used by Output, open to tests.
    std::string formatLine(const std::source_location& where, std::string_view text) const;

private:
    friend void InitLog(const std::string&, int, int, bool);
    friend void log::resetForTests();

    static std::string badFormat(std::string_view format);
    void applyMask(int mask);

    const char* prefix_;
    bool withPosition_;
    int maskBit_;  // 0: always enabled
    std::atomic<bool> enabled_;
    std::mutex sync_;
};

extern Logger Trace, Info, Warn, Err, Critical;

namespace log {

// The writer's one operation: hands a complete line to today's day file (left out when it repeats) and to standard
// output, or keeps it in this thread's LogBatch (vesk/log/batch.h). Returns the bytes written to the day file, 0 for
// a kept line. Before InitLog the line only goes to standard output.
size_t writeLine(std::string_view line);

// Tests only: stops the truncation task and returns the writer to the state
// before InitLog, so InitLog can be called again in the same process.
void resetForTests();

// One truncation pass as the task runs it at time `now`, and the cut-down of
// one day file to its warning, error and critical lines.
void truncatePass(const std::string& basePath, int keepDays, bool noKeepAnyLog,
                  std::chrono::system_clock::time_point now);
void truncateLog(const std::string& file);

}  // namespace log

}  // namespace vesk
