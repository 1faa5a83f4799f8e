/*
 * Turns a JSON body into typed records. hqDecodeObject parses the body and accepts nothing but an
 * object; hqFields then looks up the keys that a record names and writes a field when the value
 * has the right type. A type error does not stop the remaining calls, so the error is read after
 * the last field. Records with lists use a second hqFields per element and pass its error up with
 * adopt.
 */
#include "vornserver/hq/hqAnswer.h"

#include <fmt/printf.h>

#include <limits>

#include "vesk/json/json.h"

namespace vorn {

namespace {

// Folds the letters A to Z alone, independent of the locale; other bytes have to be equal.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// On failure `object` keeps what it held before.
vesk::Error hqDecodeObject(std::string_view body, nlohmann::json& object) {
    auto decoded = vesk::json::Decode(body);
    if (!decoded.ok()) return vesk::fail(fmt::sprintf("Can't decode the answer of the vornhq: %s", decoded.err.text()));
    if (!decoded.value.is_object()) return vesk::fail("Can't decode the answer of the vornhq: not a JSON object");
    object = std::move(decoded.value);
    return {};
}

// The result points into object_ and lives no longer than it does. An exact key holding null ends
// the search, so with "size": null a "SIZE": 5 is not considered. Without an exact key, the first
// match in the object's iteration order wins.
const nlohmann::json* hqFields::find(std::string_view key) {
    auto exact = object_.find(std::string(key));
    if (exact != object_.end()) return exact->is_null() ? nullptr : &*exact;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (sameIgnoringCase(it.key(), key)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
}

bool hqFields::wrongType(std::string_view key, const char* want) {
    if (!err_) err_ = vesk::fail(fmt::sprintf("Can't decode the answer of the vornhq: the key '%s' is not %s", key, want));
    return false;
}

void hqFields::boolean(std::string_view key, bool& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) {
        wrongType(key, "a boolean");
        return;
    }
    out = v->get<bool>();
}

void hqFields::text(std::string_view key, std::string& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
        wrongType(key, "a string");
        return;
    }
    out = v->get<std::string>();
}

void hqFields::integer(std::string_view key, int64_t& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    // The library reports unsigned numbers as integers too, hence the second test. A signed -5 is
    // taken here, while an unsigned value goes to the next branch and must fit:
    // 9223372036854775807 passes, one more fails. A floating-point 1.0 fails as well.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
        wrongType(key, "a 64-bit integer");
    }
}

void hqFields::unsigned64(std::string_view key, uint64_t& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
        out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
        wrongType(key, "an unsigned integer");
    }
}

void hqFields::unsigned32(std::string_view key, uint32_t& out) {
    uint64_t wide = 0;
    const nlohmann::json* v = find(key);
    // Returning here leaves `out` alone; going on would overwrite it with the 0 in `wide`.
    if (v == nullptr) return;
    unsigned64(key, wide);
    // An error from an earlier key stops here too, since err_ is shared by the whole object.
    if (err_) return;
    // 4294967295 still fits, 4294967296 is refused.
    if (wide > std::numeric_limits<uint32_t>::max()) {
        wrongType(key, "an unsigned 32-bit integer");
        return;
    }
    out = static_cast<uint32_t>(wide);
}

const nlohmann::json* hqFields::objects(std::string_view key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
        wrongType(key, "an array");
        return nullptr;
    }
    // Checks the whole array before returning it, so callers meet objects and nulls only.
    for (const auto& item : *v) {
        if (!item.is_object() && !item.is_null()) {
            wrongType(key, "an array of objects");
            return nullptr;
        }
    }
    return v;
}

// A null element, or one without "file", adds an empty name, which keeps the list as long as the
// array: [{"file":"a"},null] gives "a" and "". One bad element empties the list, and its error
// reaches the caller through adopt.
void usingFilesResult::fields(hqFields& f) {
    f.boolean("result", result);
    if (const nlohmann::json* list = f.objects("files")) {
        for (const auto& item : *list) {
            std::string file;
            if (item.is_object()) {
                hqFields one(item);
                one.text("file", file);
                if (one.err()) {
                    f.adopt(one.err());
                    files.clear();
                    return;
                }
            }
            files.push_back(std::move(file));
        }
    }
}

void activeSessionsResult::fields(hqFields& f) {
    f.boolean("result", result);
    const nlohmann::json* list = f.objects("Sessions");
    if (list == nullptr) return;
    for (const auto& item : *list) {
        // Starts from defaults for each element, so a null element still adds an entry and a
        // missing key takes nothing from its neighbour.
        sessionInfo s;
        if (item.is_object()) {
            hqFields one(item);
            one.text("userId", s.userID);
            one.text("sessionId", s.sessionID);
            one.text("macAddress", s.macAddress);
            one.text("machineName", s.machineName);
            one.unsigned64("readBytes", s.readBytes);
            one.unsigned64("wroteBytes", s.wroteBytes);
            if (one.err()) {
                f.adopt(one.err());
                sessions.clear();
                return;
            }
        }
        sessions.push_back(std::move(s));
    }
}

// After a failure the fields do not behave alike: if "path" has the wrong type, mode and
// processHash stay 0, while size and the later fields are still filled.
void fileHandleResult::fields(hqFields& f) {
    f.boolean("result", result);
    f.text("path", path);
    f.integer("flag", flag);
    f.unsigned32("mode", mode);
    f.unsigned32("process_hash", processHash);
    f.integer("size", size);
    f.boolean("access_mode", accessMode);
    f.boolean("self_locked", selfLocked);
    f.text("whois_locked", whoisLocked);
}

}  // namespace vorn
