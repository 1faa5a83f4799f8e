#pragma once
// The log lines of one piece of work (a wire request), written together when
// it ends: one write to standard output and one to the day file for all of
// them, instead of two system calls per line under the log's lock. The bytes
// are the ones the lines would have written one by one, in the same order, with
// the same repeats left out of the file.
//
//   {
//       vesk::LogBatch batch;
//       vesk::Info.Printf(...);   // kept
//       batch.flush();            // written now, if something must see them
//   }                             // written here, also when an exception passes
//
// Only the lines of the thread that opened the batch wait; other threads'
// lines are written at once. A critical line and a line logged while an
// exception unwinds do not wait either: they are written at once, after the
// lines kept before them. A batch opened while another is open on the thread
// joins it. A line is kept for `hold` at most: a request that logs and then
// waits has its lines in the log while it waits.

#include <chrono>
#include <cstddef>

namespace vesk {

class LogBatch {
public:
    // Past this many bytes kept, the lines are written and the batch starts over.
    static constexpr size_t limit = 64 * 1024;
    // The longest a line waits for its batch to end.
    static constexpr std::chrono::milliseconds hold{20};

    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    // Writes the lines kept so far (the outer batch's as well).
    void flush();

    // Tests only: the hold of every batch from now on.
    static void holdForTests(std::chrono::nanoseconds longest);
    // Tests only: whether the task that writes held lines sleeps until a line is kept.
    static bool parkedForTests();
};

}  // namespace vesk
