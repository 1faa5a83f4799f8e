/*
 * Three reporters share one pattern: a null error returns at once, anything else is logged under
 * two source positions, and checkErr alone then throws.
 */
#include "vornserver/core/errors.h"

#include "vesk/base/stack.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

void reportError(const vesk::Error& err, const std::source_location& where) {
    errlog.Output(where, err.text());
    // Evaluated here, current() gives this function's own line in errors.cpp, whichever of its
    // callers is reporting.
    errlog.Output(std::source_location::current(), err.text());
    errlog.Output(std::source_location::current(), vesk::StackText());
}

}  // namespace

void checkErr(const vesk::Error& err, std::source_location where) {
    if (!err) return;
    reportError(err, where);
    throw vesk::Failure(err);
}

bool dispErrStack(const vesk::Error& err, std::source_location where) {
    if (!err) return false;
    reportError(err, where);
    return true;
}

bool isErr(const vesk::Error& err, std::source_location where) {
    if (!err) return false;
    warnlog.Output(where, err.text());
    warnlog.Output(std::source_location::current(), err.text());
    return true;
}

}  // namespace vorn
