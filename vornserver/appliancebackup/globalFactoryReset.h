#pragma once
// The small appliance's factory reset: the shared and private folders emptied,
// the settings store, the users and the backup change log emptied, and with
// imaging on the image journal and its folders too. Run by KAR1 and by the
// backup-device watcher when a reset device is plugged, on the caller's task.
//
// Each step that fails logs, shows "Factory reset failed!" and ends the reset
// with its answer text for the client; the later steps stay undone. Once the
// users are gone no connection keeps its login and the file key is dropped:
// nobody is left to whom it belongs, and the next administrator's login
// derives a new one.
//
// One reset runs at a time in the process (KAR1 and the reset stick alike): a
// reset asked while another runs waits for it and returns its result.

#include <string>

namespace vorn {

struct factoryResetResult {
    bool ok = false;
    std::string text;  // the answer text on failure ("3:..."), empty on success
};

factoryResetResult globalFactoryReset();

}  // namespace vorn
