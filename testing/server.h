#pragma once
// The ground every server subsystem's tests start from: the sample
// configuration, pointed at a temporary storage root, temporary folders and
// this test binary's private database, loaded into `vorn::common` with the
// shared defaults, the database opened as `common.db`, its schema checked and
// the server's code table installed.
// Made once per test binary, at first use; tests may change `common` for a
// case but put back what they changed.

#include <string>

namespace vtest {

struct ServerEnv {
    std::string confDir;       // a copy of conf/ with the settings below written in
    std::string storageRoot;   // service_path: an empty folder
    std::string revisionPath;  // revision_path: an empty folder, as the server's start makes it
    std::string logPath;
    std::string connString;    // of this binary's database
};

const ServerEnv& serverEnv();

// The same ground without a database, for a program that must run where no
// instance answers: `common.db` stays closed and `connString` empty. A binary
// uses one of the two.
const ServerEnv& serverEnvWithoutDatabase();

}  // namespace vtest
