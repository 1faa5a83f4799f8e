#pragma once
// The settings store: name/value texts kept in the table `global_props` and
// mirrored in memory. Reads come from memory; a change is a setter followed by
// Flush; a reader that needs values other tasks wrote calls Reload first.
//
//     auto props = vesk::props::New(db);                 // creates the table when missing, loads it
//     bool on = props->BoolEx("file_encryption", false);
//     props->SetString("protect_switch", "on").Flush();  // two steps: another task's Reload may come between
//     props->Change([](vesk::props::Props::Changes& c) { // one step under the store's lock
//         c.SetInt("worm_preserve_days", 30).SetInt("worm_auto_remove_batch_hour", 2);
//     });
//
// A failing statement is reported on standard error (twice, with date and time;
// the database's error text only, never a setting's value) and raised as
// vesk::Failure.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/database/xsql.h"

namespace vesk::props {

class Props {
public:
    // The setters of Change: they run under the store's lock.
    class Changes {
    public:
        Changes& SetString(const std::string& name, const std::string& value);
        Changes& SetBool(const std::string& name, bool value);
        Changes& SetInt(const std::string& name, int64_t value);
        Changes& SetInt64(const std::string& name, int64_t value);

    private:
        friend class Props;
        explicit Changes(Props& props) : props_(props) {}
        Props& props_;
    };

    Props() = default;  // without a database: Reload raises
    explicit Props(xsql::DB db) : db_(std::move(db)) {}
    Props(const Props&) = delete;
    Props& operator=(const Props&) = delete;

    // Drops the memory copy (unflushed changes too) and reads the table again,
    // creating it when missing.
    Props& Reload();
    // Writes every entry, in one transaction, when something changed since the
    // last load, flush or reset. A value the table cannot hold (a character
    // outside its character set, longer than its column) is refused: that
    // setting goes back to its stored value, the others are written, and the
    // failure raised names the refused settings.
    Props& Flush();
    // Empties the table and the memory copy.
    Props& Reset();

    bool Exists(const std::string& name);
    // The stored text (maybe empty); the default only when the name is absent.
    std::string StringEx(const std::string& name, const std::string& defaultValue);
    // 1 t T TRUE true True / 0 f F FALSE false False; anything else gives the default.
    bool BoolEx(const std::string& name, bool defaultValue);
    // Optional sign and digits only, within 64 bits; anything else gives the default.
    int64_t IntEx(const std::string& name, int64_t defaultValue);
    int64_t Int64Ex(const std::string& name, int64_t defaultValue);

    // Only a different text marks the store changed.
    Props& SetString(const std::string& name, const std::string& value);
    Props& SetBool(const std::string& name, bool value);
    Props& SetInt(const std::string& name, int64_t value);
    Props& SetInt64(const std::string& name, int64_t value);

    // Runs `edit` and then Flush, both under the lock, so that no other
    // task's Reload or Flush comes between.
    Props& Change(const std::function<void(Changes&)>& edit);

    bool Modified();

private:
    // What a column of the table holds: characters at most, and whether
    // characters beyond the Basic Multilingual Plane fit (3-byte utf8).
    struct Column {
        int64_t maxChars = 0;
        bool bmpOnly = false;
    };
    void reloadLocked();
    void loadColumnsLocked();
    static bool fitsColumn(const std::optional<Column>& column, std::string_view text);
    bool fitsLocked(const std::string& name, const std::string& value) const;
    void writeLocked();
    void flushLocked();
    void setLocked(const std::string& name, std::string value);
    [[noreturn]] void raise(const Error& err);

    xsql::DB db_;
    std::map<std::string, std::string> props_;
    std::map<std::string, std::string> stored_;  // the table's entries as last loaded or written
    std::optional<Column> nameColumn_, valueColumn_;  // read from the table once
    std::mutex sync_;  // held for the whole of every operation, statements included
    bool modified_ = false;
};

// A store over a pool or a transaction, already loaded.
std::shared_ptr<Props> New(xsql::DB db);

}  // namespace vesk::props
