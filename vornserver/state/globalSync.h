#pragma once
// The one lock of the in-process shared state and the start-up step that
// creates its tables empty.
//
// Lock order: globalSync first, then either common.commonSync or the hold
// registry's own lock; those two are held for a few steps and never while
// another lock is taken. globalSync is never taken twice by one task: an
// operation that already holds it uses the forms that take a `globalGuard&`.
// The encrypt-switching marks have their own lock and never meet globalSync.

#include <mutex>

namespace vorn {

// Guards clientSessions, clientSessionIDs and every clientSession record,
// lockFiles, coauthorFiles, accessFiles and fileHandleSeed; the database
// statements that keep lock_file, access_file and coauthor_file in step with
// them run while it is held, so memory and rows change together.
extern std::mutex globalSync;

// Holds globalSync for its lifetime; functions that take a `const globalGuard&`
// rely on the caller holding it.
class globalGuard {
public:
    globalGuard() : lock_(globalSync) {}
    globalGuard(const globalGuard&) = delete;
    globalGuard& operator=(const globalGuard&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// Empties every in-process state table and the hold registry. Start-up runs it
// once, before the loaders fill the tables and before any task starts.
void initHqGlobal();

}  // namespace vorn
