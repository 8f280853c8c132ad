#pragma once
// The table layouts of the transfer service and the table synchronisation
// run at start. Each table is its record's field descriptor (the records'
// Schema(), all listed in tables.cpp); these are their db::Table views.
// The shared tables server_config, zone, company, project and
// storage_file belong to the manager's schema: the transfer service reads
// them (and inserts storage_file rows) but never creates them.
#include "transfer/models/store.h"

namespace tarni::transfer::models {

const db::Table& PackageTable();
const db::Table& FileTable();
const db::Table& PackageJobTable();
const db::Table& FileJobTable();
const db::Table& TaskTable();
const db::Table& LogOpTable();
const db::Table& LogPackageTable();
const db::Table& LogFileTable();
const db::Table& LogTaskHourTable();
const db::Table& LogTaskTable();
const db::Table& ArchivePackageTable();
const db::Table& ArchiveFileTable();
const db::Table& ArchivePackageJobTable();
const db::Table& ArchiveFileJobTable();
// Read-only views (the columns the transfer service reads or writes).
const db::Table& StorageFileTable();

// Brings the database up to the tables above, in this order: package, file,
// package_job, file_job, task; log_op, log_package, log_file, log_task_hour,
// log_task; archive_package, archive_file, archive_packagejob,
// archive_filejob. A missing table is created; missing columns, indexes and
// unique keys are added; nothing is dropped. Two changes keep every value:
// a table just created takes the schema's utf8mb4 collation (so that its
// text columns compare with the manager's tables), and an older
// VARCHAR segs_state_bitmap is widened to TEXT. The first failure is
// returned. `changes`, when given, receives what was changed.
Status SyncTables(Store& store, std::vector<std::string>* changes = nullptr);

}  // namespace tarni::transfer::models
