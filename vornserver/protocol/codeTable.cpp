/*
 * Keeps one process-wide code table, searched row by row, whose factories are swapped and loaded
 * atomically so that one can change during lookups.
 */
#include "vornserver/protocol/codeTable.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

codeTable installed;

trCode* find(std::string_view code) {
    for (trCode& row : installed.codes) {
        if (code == row.code) return &row;
    }
    return nullptr;
}

}  // namespace

// Copies only the span and the gate pointer: the rows stay the caller's, must outlive every
// lookup, and are what setTrFactory writes to.
void installCodeTable(codeTable table) { installed = table; }

std::span<const trCode> trCodes() { return installed.codes; }

const trCode* findTrCode(std::string_view code) { return find(code); }

trFactory setTrFactory(std::string_view code, trFactory factory) {
    trCode* row = find(code);
    if (!row) throw std::out_of_range("no transaction code " + std::string(code));
    // The release half pairs with the acquire load in trFactoryOf.
    return std::atomic_ref<trFactory>(row->factory).exchange(factory, std::memory_order_acq_rel);
}

trFactory trFactoryOf(const trCode& row) {
    // The installed table is not const: only its readers see it so.
    return std::atomic_ref<trFactory>(const_cast<trFactory&>(row.factory)).load(std::memory_order_acquire);
}

bool preLoginCode(std::string_view code) { return installed.preLogin && installed.preLogin(code); }

}  // namespace vorn
