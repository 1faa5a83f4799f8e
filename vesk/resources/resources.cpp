#include "vesk/resources/resources.h"

#include <atomic>
#include <memory>
#include <unordered_map>

namespace vesk::resources {

namespace {

// The package's own record. Load and SetLanguage run on the start-up thread
// before any task can look texts up; afterwards it is only read.
struct Common {
    resource Resource;
    std::unordered_map<std::string, stringResource> engMap;
    std::atomic<int> defaultLanguage{0};
};

// Never destroyed: tasks still running while the process exits (a shutdown
// request ends it with exit()) may look texts up after static destruction.
Common& common() {
    static Common* c = std::make_unique<Common>().release();
    return *c;
}

}  // namespace

Error OversizedPlaceholder(std::string_view text) {
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
        ++at;
        if (at < text.size() && text[at] == '%') {
            ++at;
            continue;
        }
        while (at < text.size() && std::string_view("-+ #0'").find(text[at]) != std::string_view::npos) ++at;
        // The width, then the precision after a '.'.
        for (bool precision = false;; precision = true) {
            if (at < text.size() && text[at] == '*') {
                return Error(fmt::format("The text '{}' takes a width from its values", text));
            }
            long value = 0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
                value = value * 10 + (text[at] - '0');
                if (value > MaxPlaceholderWidth) {
                    return Error(fmt::format("The text '{}' asks for a width over {}", text, MaxPlaceholderWidth));
                }
            }
            if (precision || at >= text.size() || text[at] != '.') break;
            ++at;
        }
    }
    return {};
}

Error Load(const std::string& resourceFile) {
    resource decoded;
    if (Error err = LoadXML(resourceFile, "resource", decoded)) return err;
    std::unordered_map<std::string, stringResource> engMap;
    for (const stringResource& s : decoded.Strings) engMap.insert_or_assign(s.Eng, s);  // later entries win
    Common& c = common();
    c.Resource = std::move(decoded);
    c.engMap = std::move(engMap);
    return Error();
}

void SetLanguage(int language) { common().defaultLanguage.store(language); }

Result<std::string> Get(const std::string& eng) {
    const Common& c = common();
    const int language = c.defaultLanguage.load();
    if (language == LangEnglish) return {eng, Error()};
    auto it = c.engMap.find(eng);
    if (it == c.engMap.end())
        return {"", Error(fmt::sprintf("There is no string resource for '%s'", eng))};
    if (language == LangKorean) return {it->second.Kor, Error()};
    return {"", Error("There is no default language")};
}

StringResource String(const std::string& eng) {
    Result<std::string> local = Get(eng);
    return StringResource{eng, std::move(local.value), std::move(local.err)};
}

}  // namespace vesk::resources
