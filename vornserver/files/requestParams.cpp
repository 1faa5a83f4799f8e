/*
 * Turns a general request's JSON parameter into lookup texts and a list of path entries. Decoding
 * checks the document, parses it again in written order, then lower-cases each key, so callers
 * must look keys up in lower case. A wrong type under a known key is raised through checkErr,
 * while absent values stay empty for the jobs to refuse.
 */
#include "vornserver/files/requestParams.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/json/json.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/util.h"

namespace vorn {
namespace {

const char* const textKeys[] = {"drive_letter", "target_drive_letter", "base_path", "target_base_path",
                                "folder_id",    "trash_id",            "trash_folder", "output"};

bool knownTextKey(const std::string& key) {
    for (const char* k : textKeys) {
        if (key == k) return true;
    }
    return false;
}

std::string textOf(const nlohmann::ordered_json& value, const std::string& key) {
    if (!value.is_string())
        checkErr(vesk::fail(fmt::format("The parameter '{}' of the general request is not a text", key)));
    return value.get<std::string>();
}

// Fields the entry doesn't name stay empty; copy and move read the source and destination, remove
// reads only the path.
requestEntry entryOf(const nlohmann::ordered_json& value) {
    if (!value.is_object()) checkErr(vesk::fail("An entry of the general request's paths is not an object"));
    requestEntry entry;
    for (const auto& [name, v] : value.items()) {
        const std::string key = lowerText(name);
        if (key == "source_path") entry.sourcePath = textOf(v, key);
        if (key == "dest_path") entry.destPath = textOf(v, key);
        if (key == "path") entry.path = textOf(v, key);
    }
    return entry;
}

}  // namespace

std::string requestParams::text(const std::string& key) const {
    auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
}

requestParams decodeRequestParams(const std::string& param) {
    // The checked decoder refuses overly deep or broken documents; the text is
    // then read again in its own order, so the later of two spellings wins.
    auto checked = vesk::json::Decode(param);
    checkErr(checked.err);
    auto doc = nlohmann::ordered_json::parse(param, nullptr, false);
    // With exceptions turned off, the parser reports broken text as a discarded value, so it has
    // to be tested here.
    if (doc.is_discarded() || !doc.is_object()) checkErr(vesk::fail("The general request's parameter is not an object"));
    requestParams params;
    for (const auto& [name, value] : doc.items()) {
        const std::string key = lowerText(name);
        // The type is checked only for known keys: a number under "drive_letter" is raised, one
        // under "colour" is skipped.
        if (knownTextKey(key)) {
            params.texts[key] = textOf(value, key);
        } else if (key == "paths") {
            if (!value.is_array()) checkErr(vesk::fail("The parameter 'paths' of the general request is not a list"));
            // A second spelling such as "Paths" replaces the earlier list instead of adding to it.
            params.paths.clear();
            for (const auto& entry : value) params.paths.push_back(entryOf(entry));
        }
    }
    return params;
}

}  // namespace vorn
