#include "vornserver/schema/migration.h"

#include "vesk/util/strutils.h"
#include "vornserver/startup/util.h"

namespace vorn {

namespace {

bool hasBits(int64_t value, int64_t bits) { return (value & bits) == bits; }

}  // namespace

void setFolderInfoTypes(int64_t types, migrationFolderInfo& node) {
    node.isFolder = hasBits(types, 0x1) ? 1 : 0;
    node.isTrash = hasBits(types, 0x4) ? 1 : 0;
    node.isSubDomain = hasBits(types, 0x200) ? 1 : 0;

    if (hasBits(types, 0x8000 | 0x10)) {
        node.shareType = 2;
    } else if (hasBits(types, 0x10)) {
        node.shareType = 1;
    } else {
        node.shareType = 0;
    }

    if (hasBits(types, 0x40)) {
        node.groupType = 1;
    } else if (hasBits(types, 0x99)) {
        node.groupType = 4;
    } else if (hasBits(types, 0x80)) {
        node.groupType = 2;
    } else if (hasBits(types, 0x100)) {
        node.groupType = 3;
    } else if (types == 65537 || types == 66057) {
        node.groupType = 2;
        node.shareType = 1;
    } else {
        node.groupType = 0;
    }
}

std::pair<std::string, bool> normalizeOrgPath(const std::string& path) {
    static const std::string marker = ".organized/";
    static const std::string trash = "/.trash";

    const size_t at = path.find(marker);
    if (at == std::string::npos) return {path, false};
    const std::string head = path.substr(0, at) + marker;

    const size_t trashAt = path.find(trash);
    if (trashAt == std::string::npos) {
        const size_t lastSlash = path.rfind('/');
        return {head + path.substr(lastSlash + 1), true};
    }
    const size_t slashBefore = trashAt == 0 ? std::string::npos : path.rfind('/', trashAt - 1);
    const size_t from = slashBefore == std::string::npos ? 0 : slashBefore + 1;
    return {head + path.substr(from, trashAt - from) + trash, true};
}

std::string migrationFullPath(const std::string& parentPath, const std::string& name) {
    std::string full = joinPath(parentPath, name);
    if (!full.empty() && full.back() == '/') full.pop_back();
    if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
    return full;
}

int64_t migrationPathDepth(const std::string& fullPath) {
    return static_cast<int64_t>(vesk::strutils::Split(fullPath, "/").size()) - 1;
}

}  // namespace vorn
