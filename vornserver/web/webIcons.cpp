// The icons the mobile approval app shows next to documents: the list file
// icons.xml of the working directory and the icon files of the icon folder.

#include <expat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

constexpr const char* iconListFile = "icons.xml";

struct iconEntry {
    std::string ext;   // the key the app matches
    std::string file;  // the file name in the icon folder
};

// A name without its name-space prefix.
std::string_view localName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Reads the first element named `icons` (wherever it stands) and its `icon`
// children, in document order. A break in the document after that element
// began keeps the entries decoded before it; an entry counts once its element
// has ended.
class iconListReader {
public:
    iconListReader() : parser_(XML_ParserCreate("UTF-8")) {
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &iconListReader::onStart, &iconListReader::onEnd);
    }

    // The entries, or false when the document holds no `icons` element (or
    // breaks before one).
    bool read(std::string_view document, std::vector<iconEntry>& entries) {
        if (!parser_) return false;
        XML_Parse(parser_.get(), document.data(), static_cast<int>(document.size()), 1);
        if (iconsDepth_ == 0) return false;
        entries = std::move(entries_);
        return true;
    }

private:
    static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<iconListReader*>(data);
        ++self->depth_;
        const std::string_view local = localName(name);
        if (self->iconsDepth_ == 0) {
            if (local == "icons") self->iconsDepth_ = self->depth_;
            return;
        }
        if (self->depth_ != self->iconsDepth_ + 1 || local != "icon") return;
        self->inIcon_ = true;
        self->current_ = {};
        for (const XML_Char** a = attrs; *a != nullptr; a += 2) {
            const std::string_view attr = localName(a[0]);
            if (attr == "ext") self->current_.ext = a[1];
            else if (attr == "file") self->current_.file = a[1];
        }
    }

    static void onEnd(void* data, const XML_Char*) {
        auto* self = static_cast<iconListReader*>(data);
        if (self->inIcon_ && self->depth_ == self->iconsDepth_ + 1) {
            self->entries_.push_back(std::move(self->current_));
            self->inIcon_ = false;
        } else if (self->iconsDepth_ != 0 && self->depth_ == self->iconsDepth_) {
            // What follows the list plays no part, broken or not.
            XML_StopParser(self->parser_.get(), XML_FALSE);
        }
        --self->depth_;
    }

    struct ParserFree {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
    int depth_ = 0;
    int iconsDepth_ = 0;  // depth of the `icons` element; 0 before it
    bool inIcon_ = false;
    iconEntry current_;
    std::vector<iconEntry> entries_;
};

}  // namespace

void webDoc::mobileGetIconFileList(vesk::web::Param& param, webSession&) {
    std::ifstream in(iconListFile, std::ios::binary);
    if (!in) {
        param.Fail("Can't open icon list file");
        return;
    }
    const std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<iconEntry> entries;
    if (!iconListReader().read(document, entries)) {
        param.Fail("Can't parsing the icon list file");
        return;
    }
    nlohmann::json icons = nlohmann::json::array();
    for (const iconEntry& e : entries) icons.push_back({{"icon", e.file}, {"name", e.ext}});
    param.Ret["icons"] = std::move(icons);
    param.Success();
}

void webDoc::mobileGetIcon(vesk::web::Param& param, webSession&) {
    std::error_code ec;
    const auto folder = std::filesystem::absolute(common.VornServerInfo.WebServerInfo.IconPath, ec);
    if (ec) return;
    // A name that leads out of the icon folder, by ".." or through a link,
    // is answered like a missing icon: with nothing.
    auto path = vesk::ConfinePath(vesk::CleanPath(folder.string()), param.GetParam("path"));
    if (path.err) return;
    param.SendFile(path.value);
}

}  // namespace vorn
