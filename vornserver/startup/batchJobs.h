#pragma once
// The daily batch's table filled with the server's own jobs.

#include "vornserver/background/dailyBatch.h"

namespace vorn {

// Every job and both loops; indexing goes to the search index in
// common.search at the time of the run.
batchJobs serverBatchJobs();

}  // namespace vorn
