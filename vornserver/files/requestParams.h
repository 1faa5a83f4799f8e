#pragma once
// The parameter object of a general request job: a JSON object whose keys are
// matched without regard to letter case (of two spellings of one key the later
// one in the text wins), all values texts, and "paths" a list of objects.
// Unknown keys are ignored; a missing key reads as empty.

#include <map>
#include <string>
#include <vector>

namespace vorn {

struct requestEntry {
    std::string sourcePath;  // "source_path"
    std::string destPath;    // "dest_path"
    std::string path;        // "path"
};

struct requestParams {
    std::map<std::string, std::string> texts;  // lower-cased key -> value
    std::vector<requestEntry> paths;

    // The text of `key` (lower case), empty when missing.
    std::string text(const std::string& key) const;
};

// Decodes the job's `param`; a text that is no JSON object, or a known key
// holding a value of another kind, is raised through checkErr.
requestParams decodeRequestParams(const std::string& param);

}  // namespace vorn
