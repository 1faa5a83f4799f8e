#pragma once
// The start-up report of the configuration: refuses the mode combinations the
// server cannot run with, forces the settings a mode implies and makes the
// objects built from settings (no-entry rules, LCD, shared folder name, lowest
// client version). Runs once on the start-up thread.

#include "vornserver/core/config.h"

namespace vorn {

// True when start-up may go on.
bool displayConfig();

// The sections' own reports, each on its section inside `common`.
bool display(config::server& s);
bool display(config::serversideEncryption& s);
bool display(config::kelmS& s);
bool display(config::webServer& s);
bool display(config::vornHQ& s);
bool display(config::database& s);
bool display(config::push& s);
bool display(config::collectInfo& s);
bool display(config::logging& s);
bool display(config::indexing& s);
bool display(config::statistic& s);
bool display(config::kelmAppliance& s);
bool display(config::kelmWendal& s);
bool display(config::imagingConfig& s);
bool display(config::noentryConfig& s);
bool display(config::lcdConfig& s);
bool display(config::lockPolicy& s);
bool display(config::wardlynAppliance& s);
void display(const config::document& d);

// What the report shows in place of the database password.
inline constexpr const char* kPasswordMask = "********";

}  // namespace vorn
