-- The administration component's tables that vornserver reads but does not
-- own, laid out as far as the server reads them, and a sample organisation,
-- folder and user to log in with. The administration component keeps these
-- tables on a real installation: scripts/run loads this file only into a
-- database that has no general_folder_info yet, and the tests' administration
-- fixtures make their tables from the part above "Sample rows".
-- Every statement may run again without changing anything.

-- Users. The server makes user_info with fewer columns at its start; the
-- columns it does not make are added here. ui_passwd holds the password as
-- the administration stores it for an ordinary user (the wire login compares
-- its MD5 digest with the client's); ui_passwd_ex a digest of it: the web
-- login compares the SHA-256 form, the phone's login the MD5 form, so one row
-- serves only one of the two; ui_type 0 an ordinary user, 1 a machine account,
-- 2 a drive-folder user; oi_orgid the user's organisation, a number.
create table if not exists user_info (ci_corpid varchar(40) not null, ui_ancestor varchar(252) not null,
  ui_userid varchar(50) not null, ui_passwd varchar(64) not null, ui_name varchar(50) not null,
  ui_regdate datetime not null, ui_level int null, primary key(ui_userid)) engine=InnoDB default charset=utf8;
alter table user_info add column if not exists ui_passwd_ex varchar(64) null;
alter table user_info add column if not exists ui_type int not null default 0;
alter table user_info add column if not exists oi_orgid varchar(20) null;
alter table user_info add column if not exists ui_admin_passwd varchar(64) null;
-- Takeouts: is_supervisor 1 marks a user whose requests approve themselves;
-- ui_level with bit 32 marks an approver, who may approve automatically
-- (ui_auto_approval 1) with a comment; the approver's phone app and its
-- language ("english", else Korean).
alter table user_info add column if not exists is_supervisor smallint null default 0;
alter table user_info add column if not exists ui_auto_approval smallint null default 0;
alter table user_info add column if not exists ui_auto_approve_comment varchar(255) null;
alter table user_info add column if not exists ui_android_push_id varchar(255) null;
alter table user_info add column if not exists ui_android_language varchar(20) null;
-- The iOS app's push ID and language, stored by the mobile login.
alter table user_info add column if not exists ui_ios_push_id varchar(255) null;
alter table user_info add column if not exists ui_ios_language varchar(20) null;

-- Organisations and their folders.
create table if not exists general_org_info (idx bigint not null, corp_id varchar(40) null, org_id varchar(20) null,
  priority int not null default 0, path text not null, parent_path text null, depth int not null, name text null,
  description text null, registered_at datetime not null, primary key(idx), unique key(org_id))
  engine=InnoDB default charset=utf8;
create table if not exists general_folder_info (idx bigint not null, corp_id varchar(40) null, org_id varchar(20) null,
  sys_id varchar(16) null, folder_id int null, path text not null, parent_path text null, depth int not null,
  display text null, description text null, owner varchar(20) null, registered_at datetime not null,
  modified_at datetime null, is_folder smallint not null, is_trash smallint not null, share_type smallint not null,
  group_type smallint not null, is_sub_domain smallint not null, size bigint not null, shared_at datetime null,
  keep_term int null, primary key(idx), unique key(folder_id)) engine=InnoDB default charset=utf8;
-- Permissions on folders, each for a user ID or an organisation ID.
create table if not exists folder_perm (fi_folderid int not null, fp_targetid varchar(50) not null,
  key(fi_folderid), key(fp_targetid)) engine=InnoDB default charset=utf8;
-- The folders of the legacy layout, whose trash folders the nightly trash
-- reconciliation walks.
create table if not exists folder_info (fi_folderid bigint not null auto_increment, ci_corpid varchar(40) null,
  fi_type int null, fi_name varchar(255) null, primary key(fi_folderid)) engine=InnoDB default charset=utf8;
create table if not exists linkdir_info (id bigint not null auto_increment, fullpath text null, primary key(id))
  engine=InnoDB default charset=utf8;
create table if not exists global_conf (gc_key varchar(100) not null, gc_value text null, primary key(gc_key))
  engine=InnoDB default charset=utf8;
create table if not exists writable_folders (id bigint not null auto_increment, userid varchar(50) not null,
  path varchar(1024) not null, primary key(id)) engine=InnoDB default charset=utf8;

-- Secret folders: paths and user IDs collate without regard to case.
create table if not exists secret_folder_master (id bigint not null, orgid varchar(40) not null,
  path varchar(512) not null, key(orgid, path)) engine=InnoDB default charset=utf8;
create table if not exists secret_folder_users (id bigint not null, userid varchar(50) not null)
  engine=InnoDB default charset=utf8;

-- The collector and the secure mode.
create table if not exists collector_token_master (user_id varchar(50) not null, pc_id varchar(128) null,
  uuid varchar(36) null) engine=InnoDB default charset=utf8;
create table if not exists collector_user (user_id varchar(50) not null, use_collector smallint null,
  primary key(user_id)) engine=InnoDB default charset=utf8;
create table if not exists collect_target (type smallint not null, value varchar(1024) not null)
  engine=InnoDB default charset=utf8;
create table if not exists surveillance_program_master (id bigint not null auto_increment, type int null,
  name varchar(256) null, image_name varchar(256) null, company_name varchar(256) null, product_name varchar(256) null,
  runnable int null, readable int null, writable int null, created_at datetime(6) null, modified_at datetime(6) null,
  primary key(id)) engine=InnoDB default charset=utf8;
create table if not exists surveillance_policy (runnable int not null, readable int not null, writable int not null,
  security_level int not null, modified_at datetime null) engine=InnoDB default charset=utf8;

-- The vault modes.
create table if not exists vault_user_master (login_id varchar(50) not null, name varchar(50) null,
  primary key(login_id)) engine=InnoDB default charset=utf8;
create table if not exists vault_trash (id bigint not null, user_id varchar(50) not null, original_path text not null,
  trash_path text not null, is_directory smallint not null, size bigint not null, created datetime not null,
  primary key(id)) engine=InnoDB default charset=utf8;

-- Takeout requests (status 1 requested, 2 approved, 3 rejected) and the
-- agents who decide on an approver's behalf.
create table if not exists takeout_master (id bigint not null, status smallint not null, requester varchar(50) not null,
  approver varchar(50) not null, reason text null, approval_comment text null, commandset_command text null,
  created_at datetime null, modified_at datetime null, primary key(id)) engine=InnoDB default charset=utf8;
create table if not exists takeout_agent (approver varchar(50) not null, agent varchar(50) not null)
  engine=InnoDB default charset=utf8;

-- Sample rows
-- Organisation 1 of corporation C1 with its shared folder /O1 (on the disk
-- /C/O1 below service_path: the corporation's first letter, then the path), and
-- the user "sample" with the password "sample-pw", who logs in as an ordinary
-- client and on the web (ui_passwd_ex in its SHA-256 form) and holds a
-- permission on the folder (the organisation history lists it).
insert ignore into general_org_info(idx, corp_id, org_id, path, depth, name, registered_at)
  values(1, 'C1', '1', '/O1', 1, 'Sample organisation', now());
insert ignore into general_folder_info(idx, corp_id, org_id, folder_id, path, depth, display, registered_at, is_folder,
  is_trash, share_type, group_type, is_sub_domain, size)
  values(1, 'C1', '1', 1, '/O1', 1, 'Sample folder', now(), 1, 0, 1, 2, 0, 0);
insert ignore into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_regdate, ui_level, ui_passwd_ex,
  ui_type, oi_orgid)
  values('C1', '', 'sample', 'sample-pw', 'Sample User', now(), 1, sha2('sample-pw', 256), 0, '1');
insert into folder_perm(fi_folderid, fp_targetid)
  select 1, 'sample' from dual where not exists (select 1 from folder_perm where fi_folderid = 1 and fp_targetid = 'sample');
