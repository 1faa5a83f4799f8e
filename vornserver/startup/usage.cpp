// The usage text and the built-in version history of the server program.

#include <cstdio>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/startup/optionProcess.h"

namespace vorn {

namespace {

// Writes the entries in order, each as one line of standard output. The vectors hold bare
// pointers, not copies of the text, so what they point to must live until this returns; the string
// literals used in this file live as long as the program. An empty vector prints nothing.
void printLines(const std::vector<const char*>& lines) {
    for (const char* line : lines) {
        std::fputs(line, stdout);
        // fputs adds no line end of its own, unlike puts, so the entries carry none and each gets
        // its newline here.
        std::fputc('\n', stdout);
    }
    // Standard output is usually buffered in blocks when it goes to a pipe or a file; the flush
    // hands the text over before the caller goes on, however the process ends afterwards.
    std::fflush(stdout);
}

// Release order; each version line is followed by what changed in it.
const std::vector<const char*> updateLog = {
    "4.0",
    "  Rewritten server core with the framed client protocol and per-session ciphers",
    "  The trash keeps deleted files instead of erasing them",
    "4.1",
    "  File revisions are kept when a changed file is saved",
    "4.1.1",
    "  Fixed a lock that stayed behind when a client disconnected during a save",
    "  Added the revision_path and revision_limit attributes to the server element",
    "4.2",
    "  Added the search function over file names, folder names and tags",
    "  Added the indexing element to the configuration",
    "4.2.1",
    "  Fixed the folder size of organisation folders after a move into the trash",
    "4.2.2 (Feb 6 2018)",
    "  Added the real-time update of the search index",
    "4.2.3 (Feb 27 2018)",
    "  Fixed the search ranking of names with mixed letter case",
    "4.3 (Mar 20 2018)",
    "  Added the takeout-document workflow with approvers",
    "  Added the kelm_s element and its takeout_archive_path attribute",
    "4.3.1 (Apr 10 2018)",
    "  Fixed the approver list of nested organisations",
    "4.3.2 (Apr 24 2018)",
    "  Added the tk_reason column to the takeout table",
    "4.4 (May 15 2018)",
    "  Added the secure mode and its surveillance-program list",
    "  Added the secure_mode attribute to the server element",
    "4.4.1 (May 29 2018)",
    "  Fixed the access check of secret folders for collector logins",
    "4.5 (Jun 19 2018)",
    "  Added server-side file encryption",
    "  Added the serverside_encryption element",
    "4.5.1 (Jul 3 2018)",
    "  Fixed the size of encrypted files in directory listings",
    "  Added the temp_path attribute to the serverside_encryption element",
    "4.6 (Jul 24 2018)",
    "  Added the SEED cipher for server-side file encryption",
    "4.6.1 (Aug 7 2018)",
    "  Fixed the offline -decrypt option on a single file with -o",
    "4.7 (Aug 28 2018)",
    "  Added the Kelm appliance mode with the serial LCD and USB backup",
    "  Added the kelm_appliance element and the lcd element",
    "4.7.1 (Sep 11 2018)",
    "  Fixed the LCD status line after a failed backup",
    "4.8 (Oct 2 2018)",
    "  Added the Wardlyn appliance mode publishing USB storage as folders",
    "  Added the wardlyn_appliance element",
    "4.8.1 (Oct 16 2018)",
    "  Fixed the removal of a USB partition while a client listed it",
    "4.9 (Nov 6 2018)",
    "  Added the co-authoring file so that several users may edit one document",
    "  Added the coauthor_file table",
    "5.0 (Nov 27 2018)",
    "  Added the web API for the administration front-end and the command line",
    "  Added the web_server element",
    "  Added the -start, -stop and -status options",
    "5.0.1 (Dec 11 2018)",
    "  Fixed the web session that stayed registered after its browser went away",
    "5.1 (Jan 8 2019)",
    "  Added the organisation and personal activity histories",
    "  Added the statistic element",
    "5.1.1 (Jan 22 2019)",
    "  Fixed the history of a file renamed twice in one day",
    "5.2 (Feb 12 2019)",
    "  Added the vault mode and the vault cloud mode",
    "  Added the vault_mode and vault_cloud_mode attributes to the server element",
    "5.2.1 (Feb 26 2019)",
    "  Fixed the quota check of private folders in the vault mode",
    "5.3 (Mar 12 2019)",
    "  Added the notice board to the web API",
    "  Added the bulletinboard and bulletinboard_file tables",
    "5.4 (Mar 26 2019)",
    "  Added the imaging devices with their incoming folders and journal",
    "  Added the imaging and imaging_journaling elements",
    "5.5 (Apr 9 2019)",
    "  Added the no-entry remover for files of banned extensions",
    "  Added the noentry element",
    "5.5.1 (Apr 23 2019)",
    "  Fixed the grace period of the no-entry remover after a restart",
    "6.0 (May 14 2019)",
    "  Added the Kelm Wendal mode with frozen folders and the protect switch",
    "  Added the kelm_wendal element",
    "6.0.1 (May 28 2019)",
    "  Fixed the one-time passcode check near the end of its time step",
    "6.1 (Jun 11 2019)",
    "  Added the native WORM storage of the Kelm Wendal mode",
    "  Added the native_worm attribute to the kelm_wendal element",
    "6.2 (Jun 25 2019)",
    "  Added the DPO mode",
    "  Added the dpo element and its process_images_path attribute",
    "6.2.1 (Jul 2 2019)",
    "  Fixed the folder size workers that stalled on very deep folders",
    "6.3 (Jul 9 2019)",
    "  Added the in-process shared state as an alternative to the headquarters server",
    "  Added the inproc attribute to the vorn_hq element",
    "6.4 (Jul 16 2019)",
    "  Added the collector login and its uploads into private folders",
    "6.5 (Jul 23 2019)",
    "  Added the file_hash_algorithm attribute to the server element",
    "  Fixed the trash size accounting after a folder was emptied from the web",
    "7.0 (Aug 1 2019)",
    "  Added the ransomware-prevention rules of the client session",
    "  Added the -resetworm and -switch options of the Kelm Wendal mode",
};

// Shared by displayHistoryUsage and displayHelp, so an edit here changes both texts. The first
// entry is the option with its arguments, the second its description, and printLines relies on
// that order to keep them together.
const std::vector<const char*> orgHistoryUsage = {"  -orghist <organization ID> -days <days>",
                                                  "  Display recently modified files in the specific organization"};
// The counterpart of orgHistoryUsage for one user, laid out in the same way because either can be
// printed alone or as part of the full help.
const std::vector<const char*> personalHistoryUsage = {"  -phist <user ID> -days <days>",
                                                       "  Display recently modified files for the specific user"};

}  // namespace

// Prints the two lines of one history option: true picks `-orghist`, false `-phist`. Both choices
// are vectors of the same type, so the chosen one is passed by reference and not copied.
void displayHistoryUsage(bool organisation) { printLines(organisation ? orgHistoryUsage : personalHistoryUsage); }

// Prints the history as it is stored, oldest first, from 4.0 down to 7.0. Nothing is sorted here,
// so a new release belongs at the end of the list, with its changes right after its version line.
void displayUpdateLog() { printLines(updateLog); }

// Collects the help for the mode the server is set to, then prints it in one go. The mode is read
// from `common` at the time of the call, so the settings have to be in place before it for the
// text to match them. With KelmWendalMode and NativeWORM both set the list has 10 entries: 3 of
// heading, 2 for `-version`, 2 for `-resetworm` and 3 for the closing block. This decides only
// what is shown, not which options are accepted.
void displayHelp() {
    const auto& server = common.VornServerInfo.ServerInfo;
    std::vector<const char*> lines = {"Display Usage.", "Usage: vornserver [options]", "options:"};
    // Appends at the end, so the order of the calls below is the order on the screen. The
    // initializer list lasts only for the call, but insert copies its pointers, and the literals
    // behind them stay valid until printLines runs.
    auto add = [&](std::initializer_list<const char*> more) { lines.insert(lines.end(), more); };
    // Starting, stopping and asking for the status are listed only outside the Kelm Wendal mode.
    // The mode is tested again further down, rather than once, to keep `-version` between these
    // options and the mode's own.
    if (!server.KelmWendalMode) {
        add({"  -start", "  Start the vornserver as server mode", "  -stop", "  Stop currently running vornserver",
             "  -status", "  Display status of the running vornserver"});
    }
    add({"  -version", "  Display the version information"});
    if (server.KelmWendalMode) {
        // NativeWORM matters only inside this mode, and the two options exclude each other in the
        // help: with it on, only `-resetworm` is listed, with it off, only `-switch`.
        if (common.VornServerInfo.KelmWendal.NativeWORM) {
            add({"  -resetworm", "  Remove all files in the storage to reset the Native WORM"});
        } else {
            add({"  -switch <on or off>", "  Turn on or off the protect switch. This is only for Kelm Wendal mode"});
        }
    } else {
        // The shared vectors are added as ranges, since `add` takes only a braced list. Going
        // through them keeps the full help and displayHistoryUsage in the same words.
        lines.insert(lines.end(), orgHistoryUsage.begin(), orgHistoryUsage.end());
        lines.insert(lines.end(), personalHistoryUsage.begin(), personalHistoryUsage.end());
        // Each string is one printed line, so a description that needs more room takes several
        // entries; options start after two spaces and the text under an example after seven. The
        // quotes around the `*.*` patterns are part of the examples: without them the shell would
        // expand the pattern before the program saw it.
        add({"  -indexing",
             "  Indexing for modified or created files",
             "  -updatelog",
             "  Display the update history for the vornserver",
             "  -decrypt <source path> [-R] [-o <output-file>] ",
             "  Decrypt the folder or files. If '-R' exists, it will work all sub directories recursively.",
             "  If '-o' with an output file exists, it will decrypt a specific single file only",
             "  e.g. # ./vornserver -decrypt '/srv/data/reports/*.*' -R",
             "       Decrypt every file in /srv/data/reports/ and in all of its sub directories",
             "  e.g. # ./vornserver -decrypt /srv/data/reports/plan.doc -o /srv/data/plan.doc",
             "       Decrypt the single file /srv/data/reports/plan.doc into /srv/data/plan.doc",
             "  -encrypt <source path> [-R] [-o <output-file>] ",
             "  Encrypt the folder or files. If '-R' exists, it will work all sub directories recursivley.",
             "  If '-o' with an output file exists, it will encrypt a specific single file only",
             "  e.g. # ./vornserver -encrypt '/srv/data/reports/*.*' -R",
             "       Encrypt every file in /srv/data/reports/ and in all of its sub directories",
             "  e.g. # ./vornserver -encrypt /srv/data/reports/plan.doc -o /srv/data/plan.enc",
             "       Encrypt the single file /srv/data/reports/plan.doc into /srv/data/plan.enc"});
    }
    // Outside both branches, so this option closes the help in every mode.
    add({"", "  -config <configuration file directory>", "  Set the directory of the configuration file"});
    printLines(lines);
}

}  // namespace vorn
