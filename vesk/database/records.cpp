/*
 * Turns raw result values into typed column slots and reads each slot back in the form the caller
 * asks for. NewRecords sets up the name index and the slots, Next converts one row into them, and
 * the readers look a slot up by name or position. Slots are overwritten row by row, so a read
 * reflects the latest successful Next; before the first one a slot is not valid and reads as NULL.
 * Lookups give a null pointer for a column that is not there, and the small helpers turn that into
 * a default.
 */
#include "vesk/database/records.h"

#include <cmath>

namespace vesk::xsql {

namespace {

// Cuts towards zero, so 2.75 gives 2 and -2.75 gives -2, and holds values beyond the range at its
// nearest end. A plain cast of such a value, or of NaN, is undefined, so those cases leave first.
int64_t truncateToInt64(double v) {
    if (std::isnan(v)) return 0;
    // INT64_MAX has no exact double; this constant rounds up to 2^63, the first value that no
    // longer fits, hence >= and not >.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int64_t secondsOf(TimePoint t) { return t.time_since_epoch().count(); }

TimePoint atSeconds(int64_t s) { return TimePoint{std::chrono::seconds{s}}; }

// Every form of a value as text, for the text column.
struct ToText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloat(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(TimePoint v) const { return FormatTime(v); }
};

// Text must be an integer from end to end, so "12abc" gives 0 and not 12; a time gives its seconds
// since 1970.
struct ToInt {
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(int64_t v) const { return v; }
    int64_t operator()(uint64_t v) const { return static_cast<int64_t>(v); }
    int64_t operator()(double v) const { return truncateToInt64(v); }
    int64_t operator()(const std::string& v) const { return ParseInt64(v).value_or(0); }
    int64_t operator()(TimePoint v) const { return secondsOf(v); }
};

struct ToFloat {
    double operator()(std::monostate) const { return 0; }
    double operator()(int64_t v) const { return static_cast<double>(v); }
    double operator()(uint64_t v) const { return static_cast<double>(v); }
    double operator()(double v) const { return v; }
    double operator()(const std::string& v) const { return ParseFloat(v).value_or(0); }
    double operator()(TimePoint v) const { return static_cast<double>(secondsOf(v)); }
};

}  // namespace

void column::scan(const Value& v) {
    // The getters test this flag before they touch a slot, so whatever a NULL leaves in the slot
    // is not seen.
    valid_ = !v.IsNull();
    switch (kind_) {
        case colTypeNumeric:
            int_ = std::visit(ToInt{}, v.data());
            break;
        case colTypeString:
            // Text into the room the last row's text left: no allocation per row.
            if (const auto* text = std::get_if<std::string>(&v.data())) {
                text_.assign(*text);
            } else {
                text_ = std::visit(ToText{}, v.data());
            }
            break;
        case colTypeFloat:
            float_ = std::visit(ToFloat{}, v.data());
            break;
        // addColumn lets in only kinds 1 to 4, so for its columns the default branch, here and in
        // the getters, means colTypeTime.
        default:
            time_.Scan(v);
            break;
    }
}

std::string column::get() const {
    if (!valid_) return {};
    switch (kind_) {
        case colTypeNumeric:
            return std::to_string(int_);
        case colTypeString:
            return text_;
        case colTypeFloat:
            return FormatFloat(float_);
        default:
            return FormatTime(time_.Time);
    }
}

int64_t column::getInt64() const {
    if (!valid_) return 0;
    switch (kind_) {
        case colTypeNumeric:
            return int_;
        case colTypeString:
            return ParseInt64(text_).value_or(0);
        case colTypeFloat:
            return truncateToInt64(float_);
        default:
            return secondsOf(time_.Time);
    }
}

double column::getFloat() const {
    if (!valid_) return 0;
    switch (kind_) {
        case colTypeNumeric:
            return static_cast<double>(int_);
        case colTypeString:
            return ParseFloat(text_).value_or(0);
        case colTypeFloat:
            return float_;
        default:
            return static_cast<double>(secondsOf(time_.Time));
    }
}

// Numbers count as seconds since 1970, with fractions cut off. NULL and unreadable text differ:
// the first gives ZeroTime, the second the current time.
TimePoint column::getTime() const {
    if (!valid_) return ZeroTime;
    switch (kind_) {
        case colTypeNumeric:
            return atSeconds(int_);
        case colTypeString: {
            auto t = ParseTime(text_);
            return t ? *t : Now();
        }
        case colTypeFloat:
            return atSeconds(truncateToInt64(float_));
        default:
            return time_.Time;
    }
}

// Gives the value as converted by scan, not as it was read: the text "17" in a numeric column
// comes back as the integer 17.
Value column::getValue() const {
    if (!valid_) return Value();
    switch (kind_) {
        case colTypeNumeric:
            return Value(int_);
        case colTypeString:
            return Value(text_);
        case colTypeFloat:
            return Value(float_);
        default:
            return Value(time_.Time);
    }
}

void Records::addColumn(int kind) {
    if (kind < colTypeNumeric || kind > colTypeTime) return;
    cols_.emplace_back(kind);
}

Records NewRecords(std::shared_ptr<const ResultSet> rows) {
    Records r;
    if (!rows) return r;
    // The stored position later indexes the typed columns, so names and kinds must run in parallel
    // and each kind must be one that addColumn accepts.
    for (size_t i = 0; i < rows->names.size(); ++i) r.colNames_[rows->names[i]] = i;  // a later duplicate wins
    for (int kind : rows->kinds) r.addColumn(kind);
    r.rows_ = std::move(rows);
    return r;
}

// At the end, or once the rows are let go, this returns before touching the slots, so the last
// row's values stay readable.
bool Records::Next() {
    if (!rows_ || next_ >= rows_->rows.size()) return false;
    const std::vector<Value>& row = rows_->rows[next_++];
    static const Value null;
    // A row shorter than the column list reads as NULL in the rest, which also clears what the
    // previous row left there. Both branches are const lvalues, so no value is copied.
    for (size_t i = 0; i < cols_.size(); ++i) cols_[i].scan(i < row.size() ? row[i] : null);
    return true;
}

const column* Records::find(std::string_view name) const {
    // The map's transparent comparison takes the string_view directly, without building a
    // std::string per lookup.
    auto it = colNames_.find(name);
    return it == colNames_.end() ? nullptr : ColumnAt(it->second);
}

namespace {

// The reads of a column that may be missing.
std::string textOf(const column* c) { return c != nullptr ? c->get() : std::string(); }
int64_t intOf(const column* c) { return c != nullptr ? c->getInt64() : 0; }
double floatOf(const column* c) { return c != nullptr ? c->getFloat() : 0; }
// A missing column reads as the current time, unlike a NULL one, which column::getTime reads as
// ZeroTime.
TimePoint timeOf(const column* c) { return c != nullptr ? c->getTime() : Now(); }
bool validOf(const column* c) { return c != nullptr && c->isValid(); }
Value valueOf(const column* c) { return c != nullptr ? c->getValue() : Value(); }

}  // namespace

std::string Records::String(std::string_view name) const { return textOf(find(name)); }
int64_t Records::Int(std::string_view name) const { return intOf(find(name)); }
int64_t Records::Int64(std::string_view name) const { return intOf(find(name)); }
double Records::Float(std::string_view name) const { return floatOf(find(name)); }
TimePoint Records::Time(std::string_view name) const { return timeOf(find(name)); }
bool Records::IsValid(std::string_view name) const { return validOf(find(name)); }
Value Records::GetValue(std::string_view name) const { return valueOf(find(name)); }

// ColumnAt gives a null pointer past the last column, just as find does for an unknown name, so
// both sets of readers share the same defaults.
std::string Records::StringAt(size_t pos) const { return textOf(ColumnAt(pos)); }
int64_t Records::IntAt(size_t pos) const { return intOf(ColumnAt(pos)); }
int64_t Records::Int64At(size_t pos) const { return intOf(ColumnAt(pos)); }
double Records::FloatAt(size_t pos) const { return floatOf(ColumnAt(pos)); }
TimePoint Records::TimeAt(size_t pos) const { return timeOf(ColumnAt(pos)); }
bool Records::IsValidAt(size_t pos) const { return validOf(ColumnAt(pos)); }
Value Records::GetValueAt(size_t pos) const { return valueOf(ColumnAt(pos)); }

}  // namespace vesk::xsql
