#pragma once
// Local-language texts of the messages pushed to users, from resource.xml:
// every <string kor="..." eng="..."/> inside a <resource> element is one entry,
// looked up by its exact English text.

#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/xml/xml.h"

namespace vesk::resources {

inline constexpr int LangKorean = 1;
inline constexpr int LangEnglish = 2;

// One entry of the file.
struct stringResource : xml::Record {
    std::string Kor;
    std::string Eng;
    void bind(xml::Binder& b) override {
        b.attr("kor", Kor);
        b.attr("eng", Eng);
    }
};

// The decoded file.
struct resource : xml::Record {
    std::vector<stringResource> Strings;
    void bind(xml::Binder& b) override { b.list("string", Strings); }
};

// The largest width or precision a resource text's placeholder may ask for.
inline constexpr int MaxPlaceholderWidth = 1024;

// Why `text` can't be filled whatever its values: a placeholder asking for a
// width or precision over MaxPlaceholderWidth, or for one taken from the
// values ("*"), would make one message cost any amount of memory.
Error OversizedPlaceholder(std::string_view text);

// A resource text filled with values the way "%s"/"%d" texts are filled. The
// text comes from a file, so a placeholder without a value (or one fmt does
// not know, or an oversized one) gives an error and the text unfilled, never
// undefined behaviour.
template <class... Args>
Result<std::string> Sprintf(std::string_view text, const Args&... args) {
    if (Error err = OversizedPlaceholder(text)) return {std::string(text), std::move(err)};
    try {
        return {fmt::sprintf(text, args...), Error()};
    } catch (const std::exception& e) {
        return {std::string(text),
                Error(fmt::sprintf("The text '%s' does not match its values: %s", text, e.what()))};
    }
}

// One message as the pair of its English and local-language texts.
struct StringResource {
    std::string English;
    std::string Local;  // empty on failure
    Error Err;

    // Both texts filled with the same values. A local text that does not take
    // them is dropped (empty, with the error), as a missing translation is.
    template <class... Args>
    StringResource Fill(const Args&... args) const {
        Result<std::string> english = Sprintf(English, args...);
        StringResource filled{std::move(english.value), "", Err ? Err : english.err};
        if (filled.Err) return filled;
        Result<std::string> local = Sprintf(Local, args...);
        if (local.ok()) {
            filled.Local = std::move(local.value);
        } else {
            filled.Err = local.err;
        }
        return filled;
    }
};

// Decodes the file and replaces the look-up table; on failure returns the
// error of LoadXML and keeps the table as it was.
Error Load(const std::string& resourceFile);

// LangKorean or LangEnglish; 0 (the start) leaves the language unset.
void SetLanguage(int language);

// The local text of an English message: the text itself in LangEnglish, else
// the entry's `kor`. Errors: "There is no default language", "There is no
// string resource for '%s'".
Result<std::string> Get(const std::string& eng);

// Get wrapped into the record.
StringResource String(const std::string& eng);

}  // namespace vesk::resources
