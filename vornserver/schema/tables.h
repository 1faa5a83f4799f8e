#pragma once
// Layouts of the tables the server owns: for each table its name and the column
// and key definitions handed to the table auto-creation, in column order. Other
// parts that must create one of these tables take the layout from here, so a
// table always has the one shape the schema check gives it.

#include <string>
#include <vector>

namespace vorn {

struct TableDefinition {
    std::string name;
    std::vector<std::string> definitions;
};

namespace tables {

// Sequence counters behind the `newCode` procedure.
extern const TableDefinition codeMaster;

// Administration component's user table, in the minimal form made when missing.
extern const TableDefinition userInfo;
extern const TableDefinition globalProps;

// Shared file and session state.
extern const TableDefinition lockFile;
extern const TableDefinition accessFile;
extern const TableDefinition coauthorFile;
extern const TableDefinition holdFile;
extern const TableDefinition trashInfo;
extern const TableDefinition folderSizeInfo;
extern const TableDefinition installationClients;

// File-action log and its archive (identical column lists, see dataLogArchive).
extern const TableDefinition dataLog;
extern const TableDefinition dataLogArchive;

// Data protection.
extern const TableDefinition noEntryFile;
extern const TableDefinition revisionInfo;
extern const TableDefinition antiFreezeFolder;
extern const TableDefinition frozenFolder;
extern const TableDefinition freezeHistory;

// Search index (filehash is stringHash of the full server path): the tags of
// files, which the tag transactions write; the files, the tokens of their names
// and folders, and the stop words, which only the index makes and writes.
extern const TableDefinition indexingTagToken;
extern const TableDefinition indexingFileMaster;
extern const TableDefinition indexingFilenameToken;
extern const TableDefinition indexingFoldernameToken;
extern const TableDefinition indexingStopWords;

// Collection.
extern const TableDefinition collectorMachine;
extern const TableDefinition collectHistory;
extern const TableDefinition collectPolicy;
extern const TableDefinition orgProps;

// Takeout documents and the notice board.
extern const TableDefinition takeoutFiles;
extern const TableDefinition bulletinboardMaster;
extern const TableDefinition bulletinboardFile;

// Imaging journal (small appliance with imaging).
extern const TableDefinition imagingJournalingClient;
extern const TableDefinition imagingJournalingServer;
extern const TableDefinition imagingJournaling;
extern const TableDefinition imagingJournalingMaster;

// Small appliance.
extern const TableDefinition pendingBackup;
extern const TableDefinition report;

}  // namespace tables

// Tables created by statements of their own rather than from a definition list.
// clang-format off
inline constexpr const char* createAuditLogSQL = "create table audit_log ( id bigint not null auto_increment, operator varchar(20) not null, action varchar(20) not null,action_object varchar(256) not null, result int not null,performed_at datetime not null,primary key (id) ) engine=InnoDB DEFAULT CHARSET=utf8";
inline constexpr const char* createCleansingTrashInfoHistorySQL = "create table cleansing_trash_info_history ( user_id varchar(20) not null default '', size bigint not null, type smallint not null, path text not null, trash_path text not null, issue_date datetime not null ) engine=InnoDB default charset=utf8";
inline constexpr const char* createBuiltinStoragesSQL = "create table builtin_storages ( name varchar(20) not null, primary key(name) ) engine=InnoDB default charset=utf8";
// clang-format on

}  // namespace vorn
