#pragma once
// The code table as the dispatcher and the connection handler see it: each
// four-letter code with its type, payload cipher rule, admission in the
// edition mode, head and factory, and the login gate. The rows are the
// server's own (codetable/); start-up hands them to the listener, which
// installs them before any connection is served, so the protocol includes no
// subsystem. Until a table is installed every code is unknown and none passes
// the login gate.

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

// A table to serve: its rows and its login gate (whether a code is served
// before a login).
struct codeTable {
    std::span<trCode> codes;
    bool (*preLogin)(std::string_view code) = nullptr;
};

// Makes `table` the one served; only before connections are served (start-up,
// tests).
void installCodeTable(codeTable table);

// Every row of the installed table, in the table's order.
std::span<const trCode> trCodes();

// The row of `code` (exact match) in the installed table, or null.
const trCode* findTrCode(std::string_view code);

// Puts `factory` in the row of `code` and returns the one it replaces (tests
// replace one while connections are served). Throws std::out_of_range for a
// code that is not in the table.
trFactory setTrFactory(std::string_view code, trFactory factory);
// The factory `row` holds now; read so, never as the field itself.
trFactory trFactoryOf(const trCode& row);

// Whether the installed login gate serves `code` before a login.
bool preLoginCode(std::string_view code);

}  // namespace vorn
