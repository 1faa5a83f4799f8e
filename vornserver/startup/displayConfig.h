#pragma once
// The start-up report of the configuration: refuses the mode combinations the
// server cannot run with, forces the settings a mode implies and makes the
// objects built from settings (no-entry rules, LCD, shared folder name, lowest
// client version). Runs once on the start-up thread.

#include "vornserver/startup/config.h"

namespace vorn {

// True when start-up may go on.
bool displayConfig();

// The sections' own reports, each on its section inside `common`.
bool display(server& s);
bool display(serversideEncryption& s);
bool display(kelmS& s);
bool display(webServer& s);
bool display(vornHQ& s);
bool display(database& s);
bool display(push& s);
bool display(collectInfo& s);
bool display(logging& s);
bool display(indexing& s);
bool display(statistic& s);
bool display(kelmAppliance& s);
bool display(kelmWendal& s);
bool display(imagingConfig& s);
bool display(noentryConfig& s);
bool display(lcdConfig& s);
bool display(lockPolicy& s);
bool display(wardlynAppliance& s);
void display(const document& d);

// What the report shows in place of the database password.
inline constexpr const char* kPasswordMask = "********";

}  // namespace vorn
