#pragma once
// The answer records of the headquarters protocol and their decoder. Keys are
// matched without regard to letter case (an exact match wins); a missing key
// or null leaves the zero value; unknown keys are ignored; a listed key that
// holds another JSON type, a number out of the field's range, or a body that
// is not one JSON object fails the decoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"
#include "vornserver/hq/sharedState.h"

namespace vorn {

// Binds the listed keys of one JSON object to fields; the first failure stays.
class hqFields {
public:
    explicit hqFields(const nlohmann::json& object) : object_(object) {}

    void boolean(std::string_view key, bool& out);
    void text(std::string_view key, std::string& out);
    void integer(std::string_view key, int64_t& out);
    void unsigned32(std::string_view key, uint32_t& out);
    void unsigned64(std::string_view key, uint64_t& out);
    // The key's array (null when missing or null); each element must be an object.
    const nlohmann::json* objects(std::string_view key);

    const vesk::Error& err() const { return err_; }
    // Takes the failure of a nested element's fields, unless one is kept already.
    void adopt(const vesk::Error& err) {
        if (!err_) err_ = err;
    }

private:
    const nlohmann::json* find(std::string_view key);
    bool wrongType(std::string_view key, const char* want);

    const nlohmann::json& object_;
    vesk::Error err_;
};

// Decodes `body` as one JSON object into the record `R`, whose
// `fields(hqFields&)` names its keys.
vesk::Error hqDecodeObject(std::string_view body, nlohmann::json& object);

template <class R>
vesk::Result<R> hqDecode(std::string_view body) {
    vesk::Result<R> out;
    nlohmann::json object;
    if ((out.err = hqDecodeObject(body, object))) return out;
    hqFields f(object);
    out.value.fields(f);
    out.err = f.err();
    return out;
}

struct simpleResult {
    bool result = false;
    void fields(hqFields& f) { f.boolean("result", result); }
};

struct processResult {
    bool result = false;
    bool processed = false;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.boolean("processed", processed);
    }
};

struct returnResult {
    bool result = false;
    bool ret = false;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.boolean("return", ret);
    }
};

struct stringResult {
    bool result = false;
    std::string ret;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.text("return", ret);
    }
};

struct integerResult {
    bool result = false;
    int64_t ret = 0;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.integer("return", ret);
    }
};

struct sessionResult {
    std::string sessionId;
    bool result = false;
    void fields(hqFields& f) {
        f.text("sessionId", sessionId);
        f.boolean("result", result);
    }
};

struct mountResult {
    bool result = false;
    std::string serverPath;
    bool overrideManualLockMode = false;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.text("serverPath", serverPath);
        f.boolean("overrideManualLockMode", overrideManualLockMode);
    }
};

struct uidResult {
    bool result = false;
    int64_t uid = 0;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.integer("uid", uid);
    }
};

// In the vault form "result" is a string.
struct vaultUidResult {
    std::string result;
    int64_t uid = 0;
    void fields(hqFields& f) {
        f.text("result", result);
        f.integer("uid", uid);
    }
};

struct usingFilesResult {
    bool result = false;
    std::vector<std::string> files;
    void fields(hqFields& f);
};

struct activeSessionsResult {
    bool result = false;
    std::vector<sessionInfo> sessions;
    void fields(hqFields& f);
};

struct fileHandleResult {
    bool result = false;
    std::string path;
    int64_t flag = 0;
    uint32_t mode = 0;
    uint32_t processHash = 0;
    int64_t size = 0;
    bool accessMode = false;
    bool selfLocked = false;
    std::string whoisLocked;
    void fields(hqFields& f);
};

struct switchingResult {
    bool result = false;
    bool switching = false;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.boolean("switching", switching);
    }
};

struct validationResult {
    bool result = false;
    std::string message;
    void fields(hqFields& f) {
        f.boolean("result", result);
        f.text("message", message);
    }
};

}  // namespace vorn
