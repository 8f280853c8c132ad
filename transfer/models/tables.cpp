/*
 * Declares how the model's structs map to their tables and brings a database up to those
 * declarations. Each Schema method builds its column and index list once, in a function-local
 * static, and the table functions hand out the table held inside it. Live tables and their archive
 * copies take their common columns from four templates, so a change there reaches both. SyncTables
 * walks a fixed list of tables, has the database layer synchronise each one, and on MySQL then
 * adapts the collation of a new table or widens text columns of an existing one.
 */
#include "transfer/models/tables.h"

#include "transfer/models/job.h"
#include "transfer/models/log_tables.h"
#include "transfer/models/package.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>

namespace tarni::transfer::models {
namespace {

using db::Default;
using db::kNotNull;
using db::kPrimaryKey;
using db::kAutoIncrement;

// The segment-state bitmap holds "0b" and one character per segment; TEXT
// holds every segment count the unpacker can produce.
constexpr const char* kBitmapType = "TEXT";
// An operator is a user id, "manager", "company:<company id>" or a name
// given by the caller that deleted a package.
constexpr const char* kOperatorIdType = "VARCHAR(255)";
// Must equal the number in kOperatorIdType. WidenColumns compares the column's present length with
// it: with 300 here and VARCHAR(255) above, 255 < 300 would hold on each run and the column would
// be altered again and again.
constexpr int kOperatorIdLength = 255;
// The distinct peer addresses of a file job's tasks, comma-separated: any
// number of them.
constexpr const char* kPeerIpsType = "TEXT";

// The columns a package row and its archive copy share, in their order.
template <class R>
void PackageColumns(db::Fields<R>& f) {
  // R needs a member for each column named below, so a column added here needs one in both Package
  // and PackageArchive. kLive is a compile-time constant that picks the one difference between the
  // two tables: is_deleted is NOT NULL with default 0 in package, and nullable without a default
  // in the archive.
  constexpr bool kLive = std::is_same_v<R, Package>;
  f.Col("title", "VARCHAR(255)", &R::title, kNotNull)
      .Col("notes", "VARCHAR(255)", &R::notes)
      .Col("num_files", "INT", &R::num_files, kNotNull, Default(0))
      .Col("num_files_file", "INT", &R::num_files_file, kNotNull, Default(0))
      .Col("num_files_dir", "INT", &R::num_files_dir, kNotNull, Default(0))
      .Col("num_files_dir_blank", "INT", &R::num_files_dir_blank, kNotNull, Default(0))
      .Col("size", "BIGINT", &R::size, kNotNull, Default(0))
      .Col("origin_size", "BIGINT", &R::origin_size, kNotNull, Default(0))
      .Col("expires", "BIGINT", &R::expires)
      .Col("expires_after_download", "BIGINT", &R::expires_after_download)
      .Col("is_closed", "TINYINT(1)", &R::is_closed)
      .Col("is_broken", "TINYINT(1)", &R::is_broken)
      // A package is live or deleted, never unknown; the archive copy keeps
      // whatever the package row held when it was archived.
      .Col("is_deleted", "TINYINT(1)", &R::is_deleted, kLive ? kNotNull : db::kNone,
           kLive ? std::optional<Default>(Default(0)) : std::nullopt)
      .Col("is_content_deleted", "TINYINT(1)", &R::is_content_deleted, kNotNull, Default(0))
      .Col("is_downloadable", "TINYINT(1)", &R::is_downloadable)
      .Col("downloadable_at", "DATETIME", &R::downloadable_at)
      .Col("deleted_by", "VARCHAR(255)", &R::deleted_by)
      .Col("deleted_at", "DATETIME", &R::deleted_at)
      .Col("real_delete_expires", "BIGINT", &R::real_delete_expires);
}

// The columns a file row and its archive copy share, in their order.
template <class R>
void FileColumns(db::Fields<R>& f) {
  // name is limited to 255 characters, while path and path_abs are TEXT. mode and composition may
  // be NULL but default to 0, so a statement that leaves them out stores 0 and one that passes
  // NULL stores NULL. size, origin_size, num_segs and seg_avg_size are NOT NULL without a default,
  // so an insert has to supply them.
  f.Col("name", "VARCHAR(255)", &R::name, kNotNull)
      .Col("path", "TEXT", &R::path, kNotNull)
      .Col("type", "INT", &R::type, kNotNull)
      .Col("size", "BIGINT", &R::size, kNotNull)
      .Col("mode", "INT", &R::mode, db::kNone, Default(0))
      .Col("path_abs", "TEXT", &R::path_abs)
      .Col("composition", "INT", &R::composition, db::kNone, Default(0))
      .Col("origin_size", "BIGINT", &R::origin_size, kNotNull)
      .Col("num_segs", "INT", &R::num_segs, kNotNull)
      .Col("seg_avg_size", "BIGINT", &R::seg_avg_size, kNotNull)
      .Col("storage", "VARCHAR(255)", &R::storage)
      .Col("storage_mode", "INT", &R::storage_mode)
      .Col("encryption_type", "INT", &R::encryption_type)
      .Col("encryption_block_size", "INT", &R::encryption_block_size)
      .Col("digest_method", "VARCHAR(32)", &R::digest_method)
      .Col("digest", "VARCHAR(255)", &R::digest);
}

// The columns a package-job row and its archive copy share, in their order.
template <class R>
void PackageJobColumns(db::Fields<R>& f) {
  // package_id, operation and user_id are NOT NULL, and the unique keys of both tables rely on it:
  // MySQL lets rows repeat when a column of a unique key is NULL. state and finished_times start
  // at 0 when an insert leaves them out.
  f.Col("package_id", "VARCHAR(24)", &R::package_id, kNotNull)
      .Col("operation", "INT", &R::operation, kNotNull)
      .Col("user_id", "VARCHAR(24)", &R::user_id, kNotNull)
      .Col("state", "INT", &R::state, kNotNull, Default(0))
      .Col("is_read", "TINYINT(1)", &R::is_read)
      .Col("start_at", "DATETIME", &R::start_at)
      .Col("finish_at", "DATETIME", &R::finish_at)
      .Col("finished_times", "INT", &R::finished_times, kNotNull, Default(0))
      .Col("finish_all_at", "DATETIME", &R::finish_all_at)
      .Col("is_deleted", "TINYINT(1)", &R::is_deleted, kNotNull, Default(0))
      .Col("deleted_at", "DATETIME", &R::deleted_at)
      .Col("is_disable", "TINYINT(1)", &R::is_disable, db::kNone, Default(0))
      .Col("disable_by", "VARCHAR(24)", &R::disable_by)
      .Col("disable_at", "DATETIME", &R::disable_at);
}

// The columns a file-job row and its archive copy share, in their order.
template <class R>
void FileJobColumns(db::Fields<R>& f) {
  // Unlike in the package-job columns, finished_times is nullable here and has no default, so a
  // query must allow for NULL. file_id, operation and user_id form a unique key in both tables and
  // are therefore NOT NULL; package_id is outside that key and may be NULL. The type of
  // segs_state_bitmap is the same constant that WidenColumns applies to older tables, which keeps
  // new and widened columns alike.
  f.Col("file_id", "VARCHAR(24)", &R::file_id, kNotNull)
      .Col("operation", "INT", &R::operation, kNotNull)
      .Col("user_id", "VARCHAR(24)", &R::user_id, kNotNull)
      .Col("package_id", "VARCHAR(24)", &R::package_id)
      .Col("start_at", "DATETIME", &R::start_at)
      .Col("finish_at", "DATETIME", &R::finish_at)
      .Col("finished_size", "BIGINT", &R::finished_size, kNotNull, Default(0))
      .Col("state", "INT", &R::state, kNotNull, Default(0))
      .Col("segs_state_bitmap", kBitmapType, &R::segs_state_bitmap)
      .Col("checked", "INT", &R::checked, kNotNull, Default(0))
      .Col("finished_times", "INT", &R::finished_times);
}

}  // namespace

// The static is built at the first call, once even when several threads arrive together, and lives
// to the end of the program. The order of the calls is the order of the columns: the two ids, the
// shared block from PackageColumns, then the row's own times. Columns placed outside that block do
// not reach archive_package by themselves.
const db::Fields<Package>& Package::Schema() {
  static const auto f = db::Fields<Package>("package")
      .Col("id", "VARCHAR(24)", &Package::id, kNotNull | kPrimaryKey)
      .Col("project_id", "VARCHAR(24)", &Package::project_id)
      .With(PackageColumns<Package>)
      .Col("create_at", "DATETIME", &Package::create_at, db::kInsertOnly)
      .Col("update_at", "DATETIME", &Package::update_at)
      .Index("IDX_package_project_id", {"project_id"})
      .Index("IDX_package_create_at", {"create_at"});
  return f;
}
// The reference points into the static schema object, so its address stays valid; SyncTables
// depends on this when it collects pointers to the tables.
const db::Table& PackageTable() { return Package::Schema().table(); }

// IDX_file_package_id serves the queries that select by package_id, such as listing, counting and
// summing the files of one package; without it each of them would scan the whole table. project_id
// has no index here, although it has one in package.
const db::Fields<File>& File::Schema() {
  static const auto f = db::Fields<File>("file")
      .Col("id", "VARCHAR(24)", &File::id, kNotNull | kPrimaryKey)
      .Col("package_id", "VARCHAR(24)", &File::package_id)
      .Col("project_id", "VARCHAR(24)", &File::project_id)
      .With(FileColumns<File>)
      .Col("create_at", "DATETIME", &File::create_at, db::kInsertOnly)
      .Col("update_at", "DATETIME", &File::update_at)
      .Index("IDX_file_package_id", {"package_id"});
  return f;
}
const db::Table& FileTable() { return File::Schema().table(); }

// The unique key allows one job per package, operation and user. is_deleted is not part of it, so
// a soft-deleted job still occupies its three values and a new insert of the same three fails as a
// duplicate. The key also serves searches by package_id, its first column, but not those that
// start at operation, hence the second index. save_mode and transmission_type stand outside the
// shared block and have no column in the archive copy.
const db::Fields<PackageJob>& PackageJob::Schema() {
  static const auto f = db::Fields<PackageJob>("package_job")
      .Col("id", "VARCHAR(24)", &PackageJob::id, kNotNull | kPrimaryKey)
      .With(PackageJobColumns<PackageJob>)
      .Col("create_at", "DATETIME", &PackageJob::create_at, db::kInsertOnly)
      .Col("update_at", "DATETIME", &PackageJob::update_at)
      .Col("save_mode", "INT", &PackageJob::save_mode)
      .Col("transmission_type", "TINYINT", &PackageJob::transmission_type)
      .Unique("UQE_package_job_pkgjob", {"package_id", "operation", "user_id"})
      .Index("IDX_package_job_pkgjob2", {"operation", "user_id"})
      .Index("IDX_package_job_start_at", {"start_at"});
  return f;
}
const db::Table& PackageJobTable() { return PackageJob::Schema().table(); }

// One job per file, operation and user. The unique key starts with file_id and so cannot help to
// find the jobs of a package, which is what the package_id index is for. archived and
// transmission_type exist only in this table, not in archive_filejob.
const db::Fields<FileJob>& FileJob::Schema() {
  static const auto f = db::Fields<FileJob>("file_job")
      .Col("id", "VARCHAR(24)", &FileJob::id, kNotNull | kPrimaryKey)
      .With(FileJobColumns<FileJob>)
      .Col("archived", "TINYINT(1)", &FileJob::archived)
      .Col("create_at", "DATETIME", &FileJob::create_at, db::kInsertOnly)
      .Col("update_at", "DATETIME", &FileJob::update_at)
      .Col("transmission_type", "TINYINT", &FileJob::transmission_type)
      .Unique("UQE_file_job_filejob", {"file_id", "operation", "user_id"})
      .Index("IDX_file_job_package_id", {"package_id"});
  return f;
}
const db::Table& FileJobTable() { return FileJob::Schema().table(); }

// Neither index is unique, so a file or a package may have many tasks. state is the only column
// with a default: bitrates, traffic and bytes are NULL, not 0, when an insert leaves them out.
// user_id takes 255 characters here, against 24 in the job tables.
const db::Fields<Task>& Task::Schema() {
  static const auto f = db::Fields<Task>("task")
      .Col("id", "VARCHAR(24)", &Task::id, kNotNull | kPrimaryKey)
      .Col("user_id", "VARCHAR(255)", &Task::user_id)
      .Col("file_id", "VARCHAR(24)", &Task::file_id)
      .Col("package_id", "VARCHAR(24)", &Task::package_id)
      .Col("project_id", "VARCHAR(24)", &Task::project_id)
      .Col("zone_id", "VARCHAR(24)", &Task::zone_id)
      .Col("operation", "INT", &Task::operation)
      .Col("ubex_backend", "INT", &Task::ubex_backend)
      .Col("state", "INT", &Task::state, db::kNone, Default(0))
      .Col("peer_ip", "VARCHAR(32)", &Task::peer_ip)
      .Col("allocated_bitrate", "BIGINT", &Task::allocated_bitrate)
      .Col("avg_bitrate", "BIGINT", &Task::avg_bitrate)
      .Col("min_bitrate", "BIGINT", &Task::min_bitrate)
      .Col("max_bitrate", "BIGINT", &Task::max_bitrate)
      .Col("total_traffic", "BIGINT", &Task::total_traffic)
      .Col("total_bytes", "BIGINT", &Task::total_bytes)
      .Col("start_at", "DATETIME", &Task::start_at)
      .Col("finish_at", "DATETIME", &Task::finish_at)
      .Col("create_at", "DATETIME", &Task::create_at, db::kInsertOnly)
      .Col("update_at", "DATETIME", &Task::update_at)
      .Index("IDX_task_file_id", {"file_id"})
      .Index("IDX_task_package_id", {"package_id"});
  return f;
}
const db::Table& TaskTable() { return Task::Schema().table(); }

// operator_id needs more room than the other ids: "company:" followed by an id of 24 characters is
// already 8 + 24 = 32 long. details and data are bounded at 500 and 2000 characters, so a writer
// has to keep its text within them; MySQL in strict mode refuses a longer one. Besides id, action
// is the only column an insert must supply.
const db::Fields<LogOperation>& LogOperation::Schema() {
  static const auto f = db::Fields<LogOperation>("log_op")
      .Col("id", "VARCHAR(24)", &LogOperation::id, kNotNull | kPrimaryKey)
      .Col("operator_id", kOperatorIdType, &LogOperation::operator_id)
      .Col("operator_name", "VARCHAR(50)", &LogOperation::operator_name)
      .Col("to_user_id", "VARCHAR(24)", &LogOperation::to_user_id)
      .Col("to_user_name", "VARCHAR(50)", &LogOperation::to_user_name)
      .Col("action", "INT", &LogOperation::action, kNotNull)
      .Col("project_id", "VARCHAR(24)", &LogOperation::project_id)
      .Col("project_name", "VARCHAR(255)", &LogOperation::project_name)
      .Col("operation_at", "DATETIME", &LogOperation::operation_at)
      .Col("ip", "VARCHAR(45)", &LogOperation::ip)
      .Col("details", "VARCHAR(500)", &LogOperation::details)
      .Col("data", "VARCHAR(2000)", &LogOperation::data)
      .Col("company_id", "VARCHAR(24)", &LogOperation::company_id);
  return f;
}
const db::Table& LogOpTable() { return LogOperation::Schema().table(); }

// User, package and project names are stored beside their ids, so a row can be read without a join
// and keeps the names it was written with. Only the primary key is indexed, so a filter by user,
// package or time reads the whole table.
const db::Fields<LogPackage>& LogPackage::Schema() {
  static const auto f = db::Fields<LogPackage>("log_package")
      .Col("id", "VARCHAR(24)", &LogPackage::id, kNotNull | kPrimaryKey)
      .Col("user_id", "VARCHAR(24)", &LogPackage::user_id)
      .Col("user_name", "VARCHAR(50)", &LogPackage::user_name)
      .Col("package_id", "VARCHAR(24)", &LogPackage::package_id)
      .Col("package_name", "VARCHAR(255)", &LogPackage::package_name)
      .Col("project_id", "VARCHAR(24)", &LogPackage::project_id)
      .Col("project_name", "VARCHAR(255)", &LogPackage::project_name)
      .Col("operation", "INT", &LogPackage::operation)
      .Col("state", "INT", &LogPackage::state)
      .Col("operation_at", "DATETIME", &LogPackage::operation_at)
      .Col("size", "BIGINT", &LogPackage::size)
      .Col("user_id_upload", "VARCHAR(24)", &LogPackage::user_id_upload)
      .Col("user_name_upload", "VARCHAR(50)", &LogPackage::user_name_upload)
      .Col("root_user_id", "VARCHAR(24)", &LogPackage::root_user_id)
      .Col("root_user_name", "VARCHAR(50)", &LogPackage::root_user_name)
      .Col("file_cnt", "INT", &LogPackage::file_cnt);
  return f;
}
const db::Table& LogPackageTable() { return LogPackage::Schema().table(); }

// state defaults to 0 here, while log_package gives its state column no default and leaves it
// NULL. size and finish_size have no default either, so a reader has to allow for NULL in both.
const db::Fields<LogFile>& LogFile::Schema() {
  static const auto f = db::Fields<LogFile>("log_file")
      .Col("id", "VARCHAR(24)", &LogFile::id, kNotNull | kPrimaryKey)
      .Col("user_id", "VARCHAR(24)", &LogFile::user_id)
      .Col("user_name", "VARCHAR(50)", &LogFile::user_name)
      .Col("file_id", "VARCHAR(24)", &LogFile::file_id)
      .Col("file_name", "VARCHAR(255)", &LogFile::file_name)
      .Col("package_id", "VARCHAR(24)", &LogFile::package_id)
      .Col("package_name", "VARCHAR(255)", &LogFile::package_name)
      .Col("project_id", "VARCHAR(24)", &LogFile::project_id)
      .Col("project_name", "VARCHAR(255)", &LogFile::project_name)
      .Col("operation", "INT", &LogFile::operation)
      .Col("state", "INT", &LogFile::state, db::kNone, Default(0))
      .Col("operation_at", "DATETIME", &LogFile::operation_at)
      .Col("size", "BIGINT", &LogFile::size)
      .Col("finish_size", "BIGINT", &LogFile::finish_size)
      .Col("root_user_id", "VARCHAR(24)", &LogFile::root_user_id)
      .Col("root_user_name", "VARCHAR(50)", &LogFile::root_user_name);
  return f;
}
const db::Table& LogFileTable() { return LogFile::Schema().table(); }

// task_id is not unique, so one task may have several rows. The bitrate, traffic and size columns
// default to 0, yet they are nullable and an explicit NULL is kept. minute_bitrate is text of at
// most 1000 characters, which bounds how many values a writer can put into it.
const db::Fields<LogTaskHour>& LogTaskHour::Schema() {
  static const auto f = db::Fields<LogTaskHour>("log_task_hour")
      .Col("id", "VARCHAR(24)", &LogTaskHour::id, kNotNull | kPrimaryKey)
      .Col("task_id", "VARCHAR(24)", &LogTaskHour::task_id)
      .Col("user_id", "VARCHAR(24)", &LogTaskHour::user_id)
      .Col("user_name", "VARCHAR(50)", &LogTaskHour::user_name)
      .Col("file_id", "VARCHAR(24)", &LogTaskHour::file_id)
      .Col("file_name", "VARCHAR(255)", &LogTaskHour::file_name)
      .Col("package_id", "VARCHAR(24)", &LogTaskHour::package_id)
      .Col("package_name", "VARCHAR(255)", &LogTaskHour::package_name)
      .Col("project_id", "VARCHAR(24)", &LogTaskHour::project_id)
      .Col("project_name", "VARCHAR(255)", &LogTaskHour::project_name)
      .Col("zone_id", "VARCHAR(24)", &LogTaskHour::zone_id)
      .Col("operation", "INT", &LogTaskHour::operation)
      .Col("ubex_backend", "INT", &LogTaskHour::ubex_backend)
      .Col("allocated_bitrate", "BIGINT", &LogTaskHour::allocated_bitrate, db::kNone, Default(0))
      .Col("average_bitrate", "BIGINT", &LogTaskHour::average_bitrate, db::kNone, Default(0))
      .Col("min_bitrate", "BIGINT", &LogTaskHour::min_bitrate, db::kNone, Default(0))
      .Col("max_bitrate", "BIGINT", &LogTaskHour::max_bitrate, db::kNone, Default(0))
      .Col("peer_ip", "VARCHAR(64)", &LogTaskHour::peer_ip)
      .Col("traffic", "BIGINT", &LogTaskHour::traffic, db::kNone, Default(0))
      .Col("size", "BIGINT", &LogTaskHour::size, db::kNone, Default(0))
      .Col("start_at", "DATETIME", &LogTaskHour::start_at)
      .Col("finish_at", "DATETIME", &LogTaskHour::finish_at)
      .Col("period", "INT", &LogTaskHour::period)
      .Col("root_user_id", "VARCHAR(24)", &LogTaskHour::root_user_id)
      .Col("root_user_name", "VARCHAR(50)", &LogTaskHour::root_user_name)
      .Col("minute_bitrate", "VARCHAR(1000)", &LogTaskHour::minute_bitrate)
      .Col("create_at", "DATETIME", &LogTaskHour::create_at);
  return f;
}
const db::Table& LogTaskHourTable() { return LogTaskHour::Schema().table(); }

// Of the measured values only traffic defaults to 0; average_bitrate, allocated_bitrate and size
// stay NULL when left out, unlike in log_task_hour. This matters for SQL aggregates, which skip
// NULL: 10 and NULL average to 10, but 10 and 0 average to 5.
const db::Fields<LogTask>& LogTask::Schema() {
  static const auto f = db::Fields<LogTask>("log_task")
      .Col("id", "VARCHAR(24)", &LogTask::id, kNotNull | kPrimaryKey)
      .Col("task_id", "VARCHAR(24)", &LogTask::task_id)
      .Col("user_id", "VARCHAR(24)", &LogTask::user_id)
      .Col("user_name", "VARCHAR(50)", &LogTask::user_name)
      .Col("file_id", "VARCHAR(24)", &LogTask::file_id)
      .Col("file_name", "VARCHAR(255)", &LogTask::file_name)
      .Col("package_id", "VARCHAR(24)", &LogTask::package_id)
      .Col("package_name", "VARCHAR(255)", &LogTask::package_name)
      .Col("project_id", "VARCHAR(24)", &LogTask::project_id)
      .Col("project_name", "VARCHAR(255)", &LogTask::project_name)
      .Col("zone_id", "VARCHAR(24)", &LogTask::zone_id)
      .Col("operation", "INT", &LogTask::operation)
      .Col("state", "INT", &LogTask::state, db::kNone, Default(0))
      .Col("ubex_backend", "INT", &LogTask::ubex_backend)
      .Col("average_bitrate", "BIGINT", &LogTask::average_bitrate)
      .Col("peer_ip", "VARCHAR(64)", &LogTask::peer_ip)
      .Col("allocated_bitrate", "BIGINT", &LogTask::allocated_bitrate)
      .Col("traffic", "BIGINT", &LogTask::traffic, db::kNone, Default(0))
      .Col("size", "BIGINT", &LogTask::size)
      .Col("task_create_at", "DATETIME", &LogTask::task_create_at)
      .Col("start_at", "DATETIME", &LogTask::start_at)
      .Col("finish_at", "DATETIME", &LogTask::finish_at)
      .Col("root_user_id", "VARCHAR(24)", &LogTask::root_user_id)
      .Col("root_user_name", "VARCHAR(50)", &LogTask::root_user_name)
      .Col("create_at", "DATETIME", &LogTask::create_at);
  return f;
}
const db::Table& LogTaskTable() { return LogTask::Schema().table(); }

// The archive row has a number of its own as primary key, and the package's text id goes to
// package_id. The unique key on it means a package is archived at most once; a repeated insert
// fails as a duplicate. create_at belongs to the archive row, apart from package_create_at and
// package_update_at.
const db::Fields<PackageArchive>& PackageArchive::Schema() {
  static const auto f = db::Fields<PackageArchive>("archive_package")
      .Col("id", "BIGINT", &PackageArchive::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("package_id", "VARCHAR(24)", &PackageArchive::package_id)
      .With(PackageColumns<PackageArchive>)
      .Col("project_id", "VARCHAR(24)", &PackageArchive::project_id)
      .Col("project_name", "VARCHAR(255)", &PackageArchive::project_name)
      .Col("package_create_at", "DATETIME", &PackageArchive::package_create_at)
      .Col("package_update_at", "DATETIME", &PackageArchive::package_update_at)
      .Col("create_at", "DATETIME", &PackageArchive::create_at)
      .Unique("UQE_archive_package_package_id", {"package_id"});
  return f;
}
const db::Table& ArchivePackageTable() { return PackageArchive::Schema().table(); }

// file_id is unique, so a file has at most one archive row, and the package_id index finds the
// archived files of a package. project_id follows the shared block here but precedes it in file,
// so rows must be copied by column name and not by position.
const db::Fields<FileArchive>& FileArchive::Schema() {
  static const auto f = db::Fields<FileArchive>("archive_file")
      .Col("id", "BIGINT", &FileArchive::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("file_id", "VARCHAR(24)", &FileArchive::file_id)
      .Col("package_id", "VARCHAR(24)", &FileArchive::package_id)
      .With(FileColumns<FileArchive>)
      .Col("project_id", "VARCHAR(24)", &FileArchive::project_id)
      .Col("project_name", "VARCHAR(255)", &FileArchive::project_name)
      .Col("file_create_at", "DATETIME", &FileArchive::file_create_at)
      .Col("file_update_at", "DATETIME", &FileArchive::file_update_at)
      .Col("create_at", "DATETIME", &FileArchive::create_at)
      .Unique("UQE_archive_file_file_id", {"file_id"})
      .Index("IDX_archive_file_package_id", {"package_id"});
  return f;
}
const db::Table& ArchiveFileTable() { return FileArchive::Schema().table(); }

// Two unique keys apply. The first refuses a second copy of the same job; the second refuses a job
// with another id but the same package, operation and user as one already archived. The table name
// is written archive_packagejob, without the underscore that package_job has.
const db::Fields<PackageJobArchive>& PackageJobArchive::Schema() {
  static const auto f = db::Fields<PackageJobArchive>("archive_packagejob")
      .Col("id", "BIGINT", &PackageJobArchive::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("package_job_id", "VARCHAR(24)", &PackageJobArchive::package_job_id)
      .With(PackageJobColumns<PackageJobArchive>)
      .Col("package_job_create_at", "DATETIME", &PackageJobArchive::package_job_create_at)
      .Col("package_job_update_at", "DATETIME", &PackageJobArchive::package_job_update_at)
      .Col("create_at", "DATETIME", &PackageJobArchive::create_at)
      .Unique("UQE_archive_packagejob_package_job_id", {"package_job_id"})
      .Unique("UQE_archive_packagejob_pkgjob", {"package_id", "operation", "user_id"})
      .Index("IDX_archive_packagejob_pkgjob2", {"operation", "user_id"});
  return f;
}
const db::Table& ArchivePackageJobTable() { return PackageJobArchive::Schema().table(); }

// tasks_count, the three bitrates and peer_ips have no counterpart in file_job, so the code that
// archives a job has to supply them along with the copied columns. As with package jobs, both the
// old job id and the combination of file, operation and user may occur only once.
const db::Fields<FileJobArchive>& FileJobArchive::Schema() {
  static const auto f = db::Fields<FileJobArchive>("archive_filejob")
      .Col("id", "BIGINT", &FileJobArchive::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("file_job_id", "VARCHAR(24)", &FileJobArchive::file_job_id)
      .With(FileJobColumns<FileJobArchive>)
      .Col("file_job_create_at", "DATETIME", &FileJobArchive::file_job_create_at)
      .Col("file_job_update_at", "DATETIME", &FileJobArchive::file_job_update_at)
      .Col("tasks_count", "INT", &FileJobArchive::tasks_count)
      .Col("max_bitrate", "BIGINT", &FileJobArchive::max_bitrate)
      .Col("min_bitrate", "BIGINT", &FileJobArchive::min_bitrate)
      .Col("avg_bitrate", "BIGINT", &FileJobArchive::avg_bitrate)
      .Col("peer_ips", kPeerIpsType, &FileJobArchive::peer_ips)
      .Col("create_at", "DATETIME", &FileJobArchive::create_at)
      .Unique("UQE_archive_filejob_file_job_id", {"file_job_id"})
      .Unique("UQE_archive_filejob_filejob", {"file_id", "operation", "user_id"})
      .Index("IDX_archive_filejob_package_id", {"package_id"});
  return f;
}
const db::Table& ArchiveFileJobTable() { return FileJobArchive::Schema().table(); }

// A live row is one whose deleted_at is NULL. path is not unique, so several copies may share one
// path, and it has no index, so a search by path reads the whole table. The time columns are
// spelled created_at and updated_at here, unlike create_at and update_at in the other tables.
const db::Fields<StorageFile>& StorageFile::Schema() {
  static const auto f = db::Fields<StorageFile>("storage_file")
      .Col("id", "BIGINT", &StorageFile::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("file_id", "VARCHAR(24)", &StorageFile::file_id)
      .Col("path", "TEXT", &StorageFile::path)
      .Col("size", "BIGINT", &StorageFile::size)
      .Col("user_id", "VARCHAR(24)", &StorageFile::user_id)
      .Col("created_at", "DATETIME", &StorageFile::created_at)
      .Col("updated_at", "DATETIME", &StorageFile::updated_at)
      .Col("deleted_at", "DATETIME", &StorageFile::deleted_at);
  return f;
}
const db::Table& StorageFileTable() { return StorageFile::Schema().table(); }

// Views of the manager's tables: the columns this service reads. They are
// never synchronised, so their types only document what is read.
const db::Fields<ServerConfig>& ServerConfig::Schema() {
  // No key is declared, as nothing here creates this table. The names must match the manager's
  // columns, because a query that names an absent column fails.
  static const auto f = db::Fields<ServerConfig>("server_config")
      .Col("tarni_manager_code", "VARCHAR(255)", &ServerConfig::tarni_manager_code)
      .Col("max_upload_bps", "BIGINT", &ServerConfig::max_upload_bps)
      .Col("max_download_bps", "BIGINT", &ServerConfig::max_download_bps)
      .Col("package_delete_expire", "BIGINT", &ServerConfig::package_delete_expire)
      .Col("server_name", "VARCHAR(255)", &ServerConfig::server_name)
      .Col("server_type", "VARCHAR(255)", &ServerConfig::server_type);
  return f;
}

const db::Fields<Zone>& Zone::Schema() {
  static const auto f = db::Fields<Zone>("zone")
      .Col("id", "VARCHAR(24)", &Zone::id, kNotNull | kPrimaryKey)
      .Col("name", "VARCHAR(50)", &Zone::name)
      .Col("host", "VARCHAR(50)", &Zone::host)
      .Col("secret_key", "VARCHAR(50)", &Zone::secret_key)
      .Col("description", "VARCHAR(100)", &Zone::description)
      .Col("create_at", "DATETIME", &Zone::create_at)
      .Col("update_at", "DATETIME", &Zone::update_at);
  return f;
}

namespace {

// The schema's default character set and collation.
struct SchemaCharset {
  // Both stay empty when the catalogue has no row for the schema; AdoptSchemaCollation then
  // changes nothing.
  std::string charset, collation;
};

Result<SchemaCharset> SchemaDefaults(Store& store) {
  // DATABASE() is the schema the connection currently uses. The result is read by position below,
  // character set at 0 and collation at 1, so the order of the two selected columns must stay.
  auto r = store.db().QueryRow(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME=DATABASE()");
  if (!r.ok()) return r.error();
  if (!r->has_value()) return SchemaCharset{};
  return SchemaCharset{(*r)->Str(size_t{0}), (*r)->Str(size_t{1})};
}

// A table the synchronisation has just created is made with utf8mb4 and
// that character set's own default collation. The manager's tables in the
// same schema take the schema's collation; when the two differ, comparing
// their text columns (package.project_id = project.id) fails with a mix of
// collations. A freshly created table is empty, so it is converted to the
// schema's collation at no cost.
Status AdoptSchemaCollation(Store& store, const db::Table& t, const SchemaCharset& schema,
                            std::vector<std::string>* changes) {
  // A utf8mb4 collation fits only the utf8mb4 character set. In a schema with, say, latin1 the new
  // table therefore keeps utf8mb4 and loses no characters. The collation name is also checked
  // because it becomes part of the ALTER text, where a placeholder cannot stand for it.
  if (schema.charset != "utf8mb4" || !db::ValidIdentifier(schema.collation)) return {};
  auto have = store.db().QueryRow(
      "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=?",
      {t.name()});
  if (!have.ok()) return have.error();
  // With the collation already equal, the ALTER would rebuild the table for nothing.
  if (!have->has_value() || (*have)->Str(size_t{0}) == schema.collation) return {};
  // CONVERT TO changes the existing text columns as well as the table default. A plain COLLATE
  // clause would set only the default for columns added later, and comparisons on the present
  // columns would still mix collations.
  auto r = store.db().Exec("ALTER TABLE `" + t.name() + "` CONVERT TO CHARACTER SET utf8mb4 COLLATE " +
                           schema.collation);
  if (!r.ok()) return r.error();
  if (changes) changes->push_back("collate table " + t.name() + " " + schema.collation);
  return {};
}

// Columns made wider after tables were first created. Widening keeps every
// value, so an existing table is brought up to the declared type:
//   segs_state_bitmap: once VARCHAR(255), which holds at most 253 segments;
//   operator_id: once VARCHAR(24), which refuses "company:<id>";
//   peer_ips: once VARCHAR(255), which refuses the addresses of many peers.
// A column is widened when it is a text type shorter than `length` (0: any
// VARCHAR, CHAR or TINYTEXT, for a TEXT target).
struct Widening {
  const char* column;
  const char* type;
  int length;
};
// Columns are matched by name in whichever table declares them: segs_state_bitmap in file_job and
// archive_filejob, operator_id in log_op, peer_ips in archive_filejob. All three are declared
// nullable and without a default, which the MODIFY statement in WidenColumns relies on.
constexpr Widening kWidenings[] = {
    {"segs_state_bitmap", kBitmapType, 0},
    {"operator_id", kOperatorIdType, kOperatorIdLength},
    {"peer_ips", kPeerIpsType, 0},
};

// A repeated run changes nothing more: after the first one the catalogue reports "text", or a
// length of 255, and neither passes the tests below. The function stops at the first failing
// statement, and columns widened before it stay widened.
Status WidenColumns(Store& store, const db::Table& t, std::vector<std::string>* changes) {
  for (const Widening& w : kWidenings) {
    bool has = false;
    for (const auto& c : t.columns())
      if (c.name == w.column) has = true;
    // Most tables have none of these columns, and skipping them here saves a catalogue query.
    if (!has) continue;
    // DATA_TYPE is the bare type name without its length, such as "varchar".
    // CHARACTER_MAXIMUM_LENGTH counts characters, the same unit as the number in VARCHAR(255), so
    // the two can be compared directly.
    auto type = store.db().QueryRow(
        "SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
        "AND TABLE_NAME=? AND COLUMN_NAME=?",
        {t.name(), std::string(w.column)});
    if (!type.ok()) return type.error();
    if (!type->has_value()) continue;
    const std::string dt = (*type)->Str(size_t{0});
    const bool short_text = dt == "varchar" || dt == "char" || dt == "tinytext";
    bool widen = false;
    if (w.length == 0) {
      // The target is TEXT, so the present length does not matter: even a long VARCHAR is changed,
      // while text, mediumtext and longtext are left alone.
      widen = short_text;
    } else if (dt == "varchar" || dt == "char") {
      // A VARCHAR(24) gives 24 < 255 and is widened; VARCHAR(255) and longer columns are left as
      // they are, so a column is never shortened here.
      widen = std::atoll((*type)->Str(size_t{1}).c_str()) < w.length;
    }
    if (!widen) continue;
    // MODIFY COLUMN replaces the whole definition, and a NOT NULL or DEFAULT that is not repeated
    // is lost. The type alone is enough only because the listed columns have neither; a column
    // with such attributes would need them in its type text.
    auto r = store.db().Exec("ALTER TABLE `" + t.name() + "` MODIFY COLUMN `" + w.column + "` " + w.type);
    if (!r.ok()) return r.error();
    if (changes) changes->push_back("widen column " + t.name() + "." + w.column);
  }
  return {};
}

}  // namespace

// Returns at the first error and leaves the tables handled so far as they are; MySQL commits each
// ALTER or CREATE by itself, so there is nothing to roll back. When changes is given, it receives
// one text per change in the order made, also for the steps done before a failure.
Status SyncTables(Store& store, std::vector<std::string>* changes) {
  // Only a table in this list is created or altered here, so a new schema takes effect once its
  // table function is added.
  const std::vector<const db::Table*> tables = {
      &PackageTable(),        &FileTable(),          &PackageJobTable(),     &FileJobTable(),
      &TaskTable(),           &LogOpTable(),         &LogPackageTable(),     &LogFileTable(),
      &LogTaskHourTable(),    &LogTaskTable(),       &ArchivePackageTable(), &ArchiveFileTable(),
      &ArchivePackageJobTable(), &ArchiveFileJobTable(),
  };
  // The information_schema queries and ALTER forms used by the helpers are MySQL's, so on another
  // engine a table is finished after SyncTable and schema stays empty and unread.
  const bool mysql = store.db().engine() == db::Engine::kMysql;
  SchemaCharset schema;
  if (mysql) {
    // Read once before the loop, since the default belongs to the schema and is the same for each
    // table.
    auto sc = SchemaDefaults(store);
    if (!sc.ok()) return sc.error();
    schema = std::move(*sc);
  }
  for (const db::Table* t : tables) {
    auto r = store.db().SyncTable(*t);
    if (!r.ok()) return r.error();
    if (changes) changes->insert(changes->end(), r->changes.begin(), r->changes.end());
    if (!mysql) continue;
    // This depends on the exact text SyncTable puts into its change list, "create table " and the
    // bare name, as in "create table package". If that wording changed, a new table would be taken
    // for an old one and keep its own collation.
    const bool created = std::find(r->changes.begin(), r->changes.end(), "create table " + t->name()) !=
                         r->changes.end();
    // The two cases need different care. A new table already has the declared types and only its
    // collation may differ. An existing table may hold rows and still have a narrower column, so
    // it is widened where needed and its collation is left alone.
    if (created) {
      if (auto st = AdoptSchemaCollation(store, *t, schema, changes); !st.ok()) return st;
    } else {
      if (auto st = WidenColumns(store, *t, changes); !st.ok()) return st;
    }
  }
  return {};
}

}  // namespace tarni::transfer::models
