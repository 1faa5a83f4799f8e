#pragma once
// Typed result rows. Every column of a result keeps its own typed slot, chosen
// from the column's database type, so a name always reads its own column; each
// slot reads in five forms (text, integer, 64-bit integer, floating number,
// time). A NULL reads as 0, an empty text, 0.0 or the zero time.
//
//     auto [rows, err] = db.Query("select id, name, created from t where owner = ?", owner);
//     if (err) return err;
//     while (rows.Next()) use(rows.Int64("id"), rows.String("name"), rows.Time("created"));

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/database/value.h"

namespace vesk::xsql {

inline constexpr int colTypeNumeric = 1;  // nullable signed 64-bit integer
inline constexpr int colTypeString = 2;   // nullable text
inline constexpr int colTypeFloat = 3;    // nullable 64-bit floating number
inline constexpr int colTypeTime = 4;     // nullable time

// One typed column: the current row's value in the holder of its kind.
class column {
public:
    explicit column(int kind) : kind_(kind) {}

    int kind() const { return kind_; }

    std::string get() const;
    double getFloat() const;
    int64_t getInt() const { return getInt64(); }
    int64_t getInt64() const;
    TimePoint getTime() const;
    Value getValue() const;  // NULL, 64-bit integer, text, 64-bit floating number or time
    bool isValid() const { return valid_; }

    // Stores a value read from the database, converted to this column's kind.
    void scan(const Value& v);

private:
    int kind_;
    bool valid_ = false;
    int64_t int_ = 0;
    double float_ = 0;
    std::string text_;
    NullTime time_;
};

// The rows of one result as the connection read them, with each column's name
// and kind. Values are kept as read; the typed columns convert them on `Next`.
struct ResultSet {
    std::vector<std::string> names;
    std::vector<int> kinds;
    std::vector<std::vector<Value>> rows;
};

class Records {
public:
    Records() = default;  // empty: no columns, `Next` false

    // Moves to the next row and reads it into the typed columns; false at the end.
    bool Next();
    // Drops the rows not read yet.
    void Close() { rows_.reset(); }

    // By column name; an unknown name gives "", 0, 0.0, the current time or false.
    std::string String(std::string_view name) const;
    int64_t Int(std::string_view name) const;
    int64_t Int64(std::string_view name) const;
    double Float(std::string_view name) const;
    TimePoint Time(std::string_view name) const;
    bool IsValid(std::string_view name) const;
    Value GetValue(std::string_view name) const;

    // By position in the result; a position outside it reads like an unknown name.
    std::string StringAt(size_t pos) const;
    int64_t IntAt(size_t pos) const;
    int64_t Int64At(size_t pos) const;
    double FloatAt(size_t pos) const;
    TimePoint TimeAt(size_t pos) const;
    bool IsValidAt(size_t pos) const;
    Value GetValueAt(size_t pos) const;

    size_t Columns() const { return cols_.size(); }
    const column* ColumnAt(size_t pos) const { return pos < cols_.size() ? &cols_[pos] : nullptr; }

    // Appends a typed column of `kind` (1-4); any other kind adds nothing.
    void addColumn(int kind);
    // Keeps the values read so far and lets go of the rest (`Next` then gives false).
    void detach() { rows_.reset(); }

private:
    friend Records NewRecords(std::shared_ptr<const ResultSet> rows);

    const column* find(std::string_view name) const;

    std::shared_ptr<const ResultSet> rows_;
    size_t next_ = 0;
    std::vector<column> cols_;
    std::map<std::string, size_t, std::less<>> colNames_;
};

// Wraps a result; a null result gives an empty `Records`.
Records NewRecords(std::shared_ptr<const ResultSet> rows);

}  // namespace vesk::xsql
