/*
 * Pairs each table name with the ordered strings that become its columns and keys; no SQL runs
 * here. A caller such as the search index passes a constant's name and list to the table check, so
 * the text must be valid MySQL as it stands. Three pairs of tables take their lists from local
 * helpers, so one edit reaches both tables of a pair. The constants hold strings and vectors built
 * during static initialization, so a static initializer in another source file may run before they
 * exist. The header's extern declarations give these const objects external linkage, which is why
 * it must be included first.
 */
#include "vornserver/schema/tables.h"

namespace vorn::tables {

// One row per counter name. `value` has no default, so whoever adds a counter supplies its
// starting number.
const TableDefinition codeMaster{"code_master",
                                 {
                                     "name varchar(80) not null",
                                     "value bigint not null",
                                     "primary key(name)",
                                 }};

// The key is `ui_userid` alone, so a user id is unique across all `ci_corpid` values and not just
// within one. `ui_level` is the one column that may be null, so readers must cope with a missing
// level.
const TableDefinition userInfo{"user_info",
                               {
                                   "ci_corpid varchar(40) not null",
                                   "ui_ancestor varchar(252) not null",
                                   "ui_userid varchar(50) not null",
                                   "ui_passwd varchar(64) not null",
                                   "ui_name varchar(50) not null",
                                   "ui_regdate datetime not null",
                                   "ui_level int null",
                                   "primary key(ui_userid)",
                               }};

// The key on `name` keeps one value per property; changing a property means updating its row,
// since a plain second insert fails as a duplicate.
const TableDefinition globalProps{"global_props",
                                  {
                                      "name varchar(128) not null",
                                      "value varchar(256) not null",
                                      "primary key(name)",
                                  }};

// The generated id is the sole key, so the table itself accepts several rows for the same file,
// even from the same user. Whoever writes here must enforce exclusive locks. `file` is text
// without an index, so a search by file reads the whole table.
const TableDefinition lockFile{"lock_file",
                               {
                                   "id bigint not null auto_increment",
                                   "user_id varchar(50) not null",
                                   "file text not null",
                                   "since datetime not null",
                                   "primary key(id)",
                               }};

// As with lock_file, a generated id is the key, so the same user and path can appear in several
// rows at once. A row is best removed by its id when just one of them is meant.
const TableDefinition accessFile{"access_file",
                                 {
                                     "id bigint not null auto_increment",
                                     "user_id varchar(50) not null",
                                     "path text not null",
                                     "since datetime not null",
                                     "primary key(id)",
                                 }};

// MySQL can't index a text column without a prefix length, so the number `hash` serves as the key
// instead of `path`. There is room for one row per hash: a second insert for the same file fails
// even with another `user_id`, and so would a different path with an equal hash.
const TableDefinition coauthorFile{"coauthor_file",
                                   {
                                       "hash bigint not null",
                                       "path text not null",
                                       "user_id varchar(50) not null",
                                       "since datetime not null",
                                       "primary key(hash)",
                                   }};

// Keyed by `handle`, not by file, so one file can be held through several handles at the same
// time. `handle` isn't generated: the writer supplies it, and reusing one that is still stored
// fails as a duplicate. No index covers `file_hash`.
const TableDefinition holdFile{"hold_file",
                               {
                                   "user_id varchar(50) not null",
                                   "file_hash bigint not null",
                                   "file text not null",
                                   "since datetime not null",
                                   "handle bigint not null",
                                   "type smallint not null",
                                   "primary key(handle)",
                               }};

// `ti_fullpath` is a bigint despite its name, so it is compared as a number; the readable paths
// are in the varchar and text columns. Its index isn't unique, so the same value can occur in
// several rows, and `id` tells them apart. `id` comes near the end of the column list, which
// matters to an insert or select by position.
const TableDefinition trashInfo{"trash_info",
                                {
                                    "ui_userid varchar(50) not null",
                                    "fi_folderid varchar(20) not null",
                                    "ti_path varchar(500) not null",
                                    "ti_destid int null",
                                    "ti_destpath varchar(500) null",
                                    "ti_regdate datetime null",
                                    "ti_fullpath bigint not null",
                                    "ti_isfolder int not null",
                                    "ti_trashpath text null",
                                    "ti_size bigint not null",
                                    "id bigint not null auto_increment",
                                    "primary key(id)",
                                    "key trash_info_folderid(fi_folderid)",
                                    "key trash_info_fullpath(ti_fullpath)",
                                }};

// `id` has no auto_increment, so the writer must supply it, and a repeated id is refused. The 20
// in bigint(20) is a display width and doesn't change the 64-bit range. `vault_checked` can be
// null, which a comparison with 0 doesn't match.
const TableDefinition folderSizeInfo{"folder_size_info",
                                     {
                                         "id bigint(20) not null",
                                         "full_path text not null",
                                         "used_size bigint(20) not null",
                                         "scrutinized_at datetime not null",
                                         "vault_checked smallint(6) null",
                                         "primary key(id)",
                                     }};

// The pair key stores a token once per file. It leads with `token`, so it serves lookups from a
// token to its files; the separate key on `filehash` serves the other direction, such as finding
// all the tokens of one file, which the pair key can't do efficiently.
const TableDefinition indexingTagToken{"indexing_tag_token",
                                      {
                                          "token varchar(80) not null",
                                          "filehash bigint not null",
                                          "primary key(token, filehash)",
                                          "key indexing_tag_token_filehash(filehash)",
                                      }};

// The search index's own tables: one row per indexed file, and the tokens of
// its name and of its folders with their counts.
const TableDefinition indexingFileMaster{"indexing_file_master",
                                        {
                                            "filehash bigint not null",
                                            "path text not null",
                                            "filename varchar(512) not null",
                                            "ext varchar(512)",
                                            "primary key(filehash)",
                                        }};

namespace {

// Builds the column list that the filename and foldername token tables share. `table` goes into
// the index name alone: "indexing_filename_token" gives "key
// indexing_filename_token_filehash(filehash)". `order_hits` is part of the primary key, so a token
// may have several rows for one file if that number differs. It is a float, so an equality test
// against a decimal such as 0.1 can miss the stored row; select by `token` and `filehash` instead.
std::vector<std::string> nameTokenDefinitions(const std::string& table) {
    return {
        "token varchar(80) not null",
        "filehash bigint not null",
        "hits int not null",
        "order_hits float not null",
        "primary key(token, filehash, order_hits)",
        "key " + table + "_filehash(filehash)",
    };
}

}  // namespace

// The table name is written twice, once for the table and once for its index. Keep the two the
// same: MySQL would accept a mismatch, and the index would then carry another table's name.
const TableDefinition indexingFilenameToken{"indexing_filename_token",
                                           nameTokenDefinitions("indexing_filename_token")};
// A separate table keeps hits in folder names apart from hits in file names, so the two can be
// counted or weighted independently.
const TableDefinition indexingFoldernameToken{"indexing_foldername_token",
                                             nameTokenDefinitions("indexing_foldername_token")};

// The unique key gives a word one row, so it is either a whole stop word or a suffix, not both.
// `whole_word` is a character: the index seeds it with 0 or 1 and reads it back by comparing with
// the text "1", so any other value counts as a suffix.
const TableDefinition indexingStopWords{"indexing_stop_words",
                                       {
                                           "id bigint not null auto_increment",
                                           "word varchar(80) not null",
                                           "whole_word char(1) not null",
                                           "primary key(id)",
                                           "unique key indexing_stop_words_word(word)",
                                       }};

// One row per `mac_address`, while a user may have many machines. A new session on a known machine
// has to update or replace its row, because a plain insert would hit the key.
const TableDefinition installationClients{"installation_clients",
                                          {
                                              "mac_address varchar(50) not null",
                                              "user_id varchar(50) not null",
                                              "session_id varchar(50) not null",
                                              "primary key(mac_address)",
                                          }};

namespace {

// The daily batch copies whole rows from the log into the archive by column
// position, so both tables are built from one column list.
std::vector<std::string> dataLogDefinitions(const char* idxColumn) {
    // `idxColumn` is the complete definition of the first column and must name it `idx`, since two
    // key clauses below refer to that name. In both tables the secondary keys are called
    // data_log_..., which MySQL allows because index names are local to their table. `dl_type` has
    // neither a default nor null, so each insert has to give it. A column added here lands at the
    // same position in both lists, but tables that already exist need the same change in the same
    // place, or a copy by position would shift values.
    return {
        idxColumn,
        "ci_corpid varchar(40) not null default ''",
        "ui_userid varchar(50) not null default ''",
        "fi_folderid varchar(20) default ''",
        "dl_filepath varchar(500) default ''",
        "fi_destid varchar(20) default ''",
        "dl_destpath varchar(500) default ''",
        "dl_type char(2) not null",
        "dl_desc varchar(500) default ''",
        "dl_regdate datetime default null",
        "dl_size bigint(20) default '0'",
        "dl_ip varchar(25) default null",
        "api_type smallint(6) default '0'",
        "primary key (idx)",
        "unique key data_log_index (idx)",
        "key data_log_idx3 (ui_userid)",
        "key data_log_idx2 (ci_corpid)",
        "key data_log_idx1 (dl_regdate)",
    };
}

// Freezing keeps two tables of one layout.
std::vector<std::string> folderMarkDefinitions() {
    // `hash` is the primary key, so a folder is marked at most once in each table. Nothing ties
    // the two tables together: the same hash can be in both, and code that moves a mark must
    // delete it from one itself.
    return {
        "hash bigint not null",
        "user_id varchar(50) not null",
        "since datetime not null",
        "folder text not null",
        "primary key(hash)",
    };
}

}  // namespace

// New rows are numbered here, by auto_increment, so writers leave `idx` out.
const TableDefinition dataLog{"data_log", dataLogDefinitions("idx bigint(20) not null auto_increment")};
// Without auto_increment, the archive takes the `idx` a row already had in the log. The primary
// key then refuses a row that is copied a second time.
const TableDefinition dataLogArchive{"data_log_archive", dataLogDefinitions("idx bigint(20) not null")};

// One row per hash, whoever `user_id` is, so a path can't be entered separately for two users.
// `path` keeps the readable form, since it can't be recovered from the hash.
const TableDefinition noEntryFile{"no_entry_file",
                                  {
                                      "hash bigint not null",
                                      "user_id varchar(32) not null",
                                      "path text not null",
                                      "created_at datetime not null",
                                      "primary key(hash)",
                                  }};

// Revisions are numbered within a file: hash 7 may have seq 1 and 2 while hash 9 also has seq 1.
// `seq` isn't generated, so the writer picks the next number, and two writers picking the same one
// for a file collide on the key. As `file_hash` leads the key, the revisions of one file are read
// in seq order without a sort.
const TableDefinition revisionInfo{"revision_info",
                                   {
                                       "file_hash bigint not null",
                                       "file text not null",
                                       "seq int not null",
                                       "revision_path text not null",
                                       "created datetime not null",
                                       "user_id varchar(32) null",
                                       "comment text null",
                                       "size bigint null",
                                       "primary key(file_hash, seq)",
                                   }};

// Both marks use the helper's list, so a row can pass between these two tables without converting
// a column.
const TableDefinition antiFreezeFolder{"anti_freeze_folder", folderMarkDefinitions()};
const TableDefinition frozenFolder{"frozen_folder", folderMarkDefinitions()};

// Here `hash` is an ordinary column, not the key as in the two mark tables, so a folder gains a
// row for each action. `id` gives the order of entry when two rows have the same `performed_at`.
// There is no index on `hash`, so reading one folder's history scans the table.
const TableDefinition freezeHistory{"freeze_history",
                                    {
                                        "id bigint not null auto_increment",
                                        "hash bigint not null",
                                        "user_id varchar(50) not null",
                                        "action smallint not null",
                                        "performed_at datetime not null",
                                        "folder text not null",
                                        "primary key(id)",
                                    }};

// The key is the machine name; `mac` isn't unique, so two names may share one. MySQL converts the
// quoted default '1024' to a number, so a row inserted without `size` gets 1024. `enabled` has no
// default and must be given.
const TableDefinition collectorMachine{"collector_machine",
                                       {
                                           "machine_name varchar(32) not null",
                                           "mac varchar(32) not null",
                                           "user_id varchar(32) not null",
                                           "enabled smallint not null",
                                           "size bigint not null default '1024'",
                                           "created_at datetime null",
                                           "modified_at datetime null",
                                           "primary key(machine_name)",
                                       }};

// The collector's writer inserts rows without `collection_id`, so the key numbers itself.
const TableDefinition collectHistory{"collect_history",
                                     {
                                         "collection_id bigint not null auto_increment",
                                         "user_id varchar(35) not null",
                                         "file varchar(2048) not null",
                                         "collected_at datetime not null",
                                         "short_file varchar(2048) null",
                                         "primary key(collection_id)",
                                     }};

// `interval` is a reserved word in MySQL: without the backticks the create statement fails, and
// queries on the column need them too. The table has no key, so it accepts several rows, even
// identical ones; code that expects a single policy must see to that itself. The first four
// columns are required and the others may be null, so a reader needs an answer for each unset
// option.
const TableDefinition collectPolicy{"collect_policy",
                                    {
                                        "running_type smallint not null",
                                        "`interval` int not null",
                                        "upload_term int not null",
                                        "target_storage_type smallint not null",
                                        "target_storage varchar(2048) null",
                                        "remove_source smallint null",
                                        "full_scan smallint null",
                                        "collects_removable char(1) null",
                                        "collects_fixed char(1) null",
                                        "collects_remote char(1) null",
                                        "collects_cdrom char(1) null",
                                        "collects_ramdisk char(1) null",
                                        "target_determine_type char(1) null",
                                        "file_hash_algorithm varchar(32) null",
                                        "report_uncollected_files char(1) null",
                                    }};

// The generated `idx` is the key, so nothing prevents two rows for the same `oi_orgid` and
// `fi_folderid`. `fi_folderid` is an int here but a varchar in trash_info and data_log; a join
// between them compares as numbers and can't use the index on the varchar side.
const TableDefinition orgProps{"org_props",
                               {
                                   "idx int not null auto_increment",
                                   "oi_orgid varchar(20) not null",
                                   "fi_folderid int not null",
                                   "access_duration int not null",
                                   "disk_type int not null",
                                   "size bigint null",
                                   "primary key(idx)",
                               }};

// `id` repeats across the files of one takeout and `hash` tells them apart, so id 5 with hashes 10
// and 11 makes two rows. Both are supplied by the writer. The nullable columns let a row be stored
// before its archive path, md5, location or pdf path is known.
const TableDefinition takeoutFiles{"takeout_files",
                                   {
                                       "id bigint not null",
                                       "hash bigint not null",
                                       "path varchar(1024) not null",
                                       "archive_path varchar(1024) null",
                                       "logical_path varchar(1024) not null",
                                       "md5 varchar(64) null",
                                       "location smallint null",
                                       "pdf_path varchar(1024) null",
                                       "primary key(id, hash)",
                                   }};

// `id` has no auto_increment and must come from the writer. An insert that omits them gets
// `public_type` 1, `expire_type` 2 and `active` '1'. `expire_at` is a date without a time of day,
// unlike the datetime columns beside it, and may be null, so a test such as expire_at < now()
// doesn't select a notice without a date.
const TableDefinition bulletinboardMaster{"bulletinboard_master",
                                          {
                                              "id bigint not null",
                                              "public_type smallint not null default 1",
                                              "expire_type smallint not null default 2",
                                              "title varchar(255) not null",
                                              "created_by varchar(20) not null",
                                              "target varchar(20) not null",
                                              "expire_at date null",
                                              "registered_at datetime not null",
                                              "modified_at datetime null",
                                              "active char(1) not null default '1'",
                                              "context text null",
                                              "primary key(id)",
                                          }};

// `file_id` needs to be unique only within its notice. There is no foreign key to
// bulletinboard_master, so deleting a notice leaves its rows here unless the caller deletes them
// as well.
const TableDefinition bulletinboardFile{"bulletinboard_file",
                                        {
                                            "bulletinboard_id bigint not null",
                                            "file_id bigint not null",
                                            "name varchar(255) not null",
                                            "path text not null",
                                            "size bigint not null",
                                            "primary key(bulletinboard_id, file_id)",
                                        }};

// One row per client `mac`, so a repeated request has to update the row. `secret_key` and
// `confirmed_at` may be null, which lets a row exist with status 1 before either is set. The
// comment clauses become part of the table in the database; a single quote inside their text would
// have to be doubled.
const TableDefinition imagingJournalingClient{
    "imaging_journaling_client",
    {
        "mac varchar(20) not null",
        "ip varchar(20) not null",
        "req_no int not null comment 'the request number that provided by the client'",
        "public_key text not null",
        "status smallint not null comment '1=requested, 2=confirmed, 3=rejected'",
        "name varchar(35) null",
        "secret_key text null",
        "requested_at datetime not null",
        "confirmed_at datetime null",
        "primary key(mac)",
    }};

// Keyed by `ip`, where the client table uses `mac`. The `req_no` definition is two adjacent
// literals that the compiler joins into one string: a comma between them would make two broken
// definitions, and the space that ends the first keeps the words apart.
const TableDefinition imagingJournalingServer{
    "imaging_journaling_server",
    {
        "ip varchar(20) not null",
        "req_no int not null comment 'the request number tha unique number for the requests its registration to "
        "the remote journaling server'",
        "private_key text not null",
        "status smallint not null comment '1=requested, 2=confirmed, 3=rejected'",
        "secret_key text null",
        "requested_at datetime not null",
        "confirmed_at datetime null",
        "primary key(ip)",
    }};

// `path` isn't unique, so the same file can be journaled many times under different ids. The image
// and its thumbnail have separate sizes, and both are required.
const TableDefinition imagingJournaling{"imaging_journaling",
                                        {
                                            "id bigint not null auto_increment",
                                            "user varchar(32) not null",
                                            "path text not null",
                                            "size bigint not null",
                                            "thumbnail_path text not null",
                                            "thumbnail_size bigint not null",
                                            "created_at datetime not null",
                                            "primary key(id)",
                                        }};

// Two running figures without a key. The layout doesn't limit the table to one row, so an update
// without a condition changes every row present, and an update on an empty table changes nothing.
const TableDefinition imagingJournalingMaster{"imaging_journaling_master",
                                              {
                                                  "total_size bigint not null",
                                                  "files bigint not null",
                                              }};

// The key on `hash` leaves one pending entry per path however often the file changes. `ignore` is
// a reserved word in MySQL and needs its backticks here and in queries. It defaults to 0 but may
// also be null, and a test for `ignore` = 0 passes over the null rows.
const TableDefinition pendingBackup{"pending_backup",
                                    {
                                        "hash bigint not null",
                                        "path text not null",
                                        "kind smallint not null",
                                        "modified_at datetime not null",
                                        "`ignore` smallint null default 0",
                                        "primary key(hash)",
                                    }};

// `message` and `local_message` are both required, and text columns take no plain default, so a
// writer with just one wording must still fill the other.
const TableDefinition report{"report",
                             {
                                 "id bigint not null auto_increment",
                                 "kind smallint not null",
                                 "message text not null",
                                 "local_message text not null",
                                 "registered_at datetime not null",
                                 "primary key(id)",
                             }};

}  // namespace vorn::tables
