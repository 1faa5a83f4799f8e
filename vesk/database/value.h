#pragma once
// Values that travel to and from the database: statement arguments, the time
// type of date and datetime columns, the nullable time and the outcome of a
// statement that returns no rows.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/base/error.h"

namespace vesk::xsql {

// A point in time as the database layer hands it out: whole seconds, wide
// enough for the zero time (year 1) and every date a DATE column holds, where a
// nanosecond clock value would overflow.
using TimePoint = std::chrono::sys_seconds;

// 0001-01-01 00:00:00 UTC: what a NULL time and a zero date ("0000-00-00") read as.
inline constexpr TimePoint ZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

inline bool IsZero(TimePoint t) { return t == ZeroTime; }

// The time of the clock in use, in whole seconds.
TimePoint Now();

// A nullable time (a date or datetime column that may hold NULL).
struct NullTime;

// One argument of a statement, or one value read back from a column.
// Integers are kept as 64-bit values; a date/time argument is written in the
// connection's zone (local unless the connection string says UTC).
class Value {
public:
    using Data = std::variant<std::monostate, int64_t, uint64_t, double, std::string, TimePoint>;

    Value() = default;  // NULL
    Value(std::nullptr_t) {}  // NOLINT: NULL argument
    template <std::same_as<bool> B>
    Value(B b) : data_(int64_t{b ? 1 : 0}) {}  // NOLINT
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : data_(static_cast<int64_t>(i)) {}  // NOLINT
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    Value(U u) : data_(static_cast<uint64_t>(u)) {}  // NOLINT
    Value(double d) : data_(d) {}  // NOLINT
    Value(float f) : data_(static_cast<double>(f)) {}  // NOLINT
    Value(std::string s) : data_(std::move(s)) {}  // NOLINT
    Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT
    Value(const char* s) {  // NOLINT: a null pointer is NULL
        if (s != nullptr) data_ = std::string(s);
    }
    template <class D>
    Value(std::chrono::time_point<std::chrono::system_clock, D> t)  // NOLINT
        : data_(std::chrono::floor<std::chrono::seconds>(t)) {}
    Value(const NullTime& t);  // NOLINT
    template <class T>
    Value(const std::optional<T>& o) {  // NOLINT: empty is NULL
        if (o) *this = Value(*o);
    }

    bool IsNull() const { return std::holds_alternative<std::monostate>(data_); }
    const Data& data() const { return data_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    Data data_;
};

using Arguments = std::vector<Value>;

struct NullTime {
    TimePoint Time = ZeroTime;
    bool Valid = false;

    // A time value stores it and sets `Valid`; anything else, NULL included,
    // stores the zero time and clears `Valid`.
    void Scan(const xsql::Value& v);
    // NULL when not valid, else the time.
    xsql::Value Value() const;

    friend bool operator==(const NullTime&, const NullTime&) = default;
};

inline Value::Value(const NullTime& t) : Value(t.Value()) {}

// What a statement without rows reports.
struct ExecResult {
    int64_t RowsAffected = 0;
    int64_t LastInsertId = 0;
};


// ---- Text forms shared by the typed columns and their users ----

// The whole text as a base-10 signed 64-bit number: optional "+" or "-", then
// digits only; nothing else, no blanks, no overflow.
std::optional<int64_t> ParseInt64(std::string_view text);

// The whole text as a 64-bit floating number (optional sign, no blanks).
std::optional<double> ParseFloat(std::string_view text);

// The shortest decimal text that reads back as the same number, without exponent.
std::string FormatFloat(double v);

// The time layout "2006-01-02 15:04:05 -07:00", in the local zone.
std::string FormatTime(TimePoint t);

// Reads the time layout (any zone offset); nothing when the text is not in it.
std::optional<TimePoint> ParseTime(std::string_view text);

// Calendar fields of a database date/time, and back. `utc` false means the
// local zone. Year, month and day all 0 is the zero date.
struct Civil {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
TimePoint FromCivil(const Civil& c, bool utc);
Civil ToCivil(TimePoint t, bool utc);

}  // namespace vesk::xsql
