#pragma once
// The table of every transaction code the protocol defines: its type, payload
// cipher rule, admission in the edition mode, head, and the factory that makes
// a fresh object of the type. A code whose type has not been built yet has no
// factory and is unknown to the dispatcher.

#include <memory>
#include <span>
#include <string_view>

#include "vornserver/protocol/tr.h"

namespace vorn {

// Which allow-list of the edition mode (kelm_wendal_mode) admits a code.
enum class trEdition { refused, basic, wendal };

// The head a type embeds.
enum class trHead { base, sessionbase };

using trFactory = std::unique_ptr<base> (*)();

// A factory for a type, for the table's factory column.
template <class T>
std::unique_ptr<base> newTr() {
    return std::make_unique<T>();
}

struct trCode {
    const char* code;      // the four characters, case-sensitive
    const char* typeName;
    trCipher cipher;
    trEdition edition;
    trHead head;
    trFactory factory;     // null: the type is not built
};

// Every row, in the table's order.
std::span<const trCode> trCodes();

// The row of `code` (exact match), or null.
const trCode* findTrCode(std::string_view code);

// Puts `factory` in the row of `code` and returns the one it replaces; only
// before connections are served (start-up, tests). Throws std::out_of_range
// for a code that is not in the table.
trFactory setTrFactory(std::string_view code, trFactory factory);

}  // namespace vorn
