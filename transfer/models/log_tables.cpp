/*
 * Fills and inserts the activity-log and archive records. A log insert gives the row a text id if
 * it has none and writes it through the type's Schema(). An archive row takes two steps: From()
 * copies a live record into a fresh object, then Insert() stamps create_at, writes the row and
 * reads back the database's id. The Store argument goes unused in these inserts; the rows go to
 * the executor passed in, so a caller can put them in its own transaction.
 */
#include "transfer/models/log_tables.h"

#include "transfer/models/internal.h"
#include "transfer/models/tables.h"
#include "utils/appkit/appkit.h"

namespace tarni::transfer::models {
namespace {

// Fills the id in place, so the caller can read it from the record after Insert. A preset id is
// kept, which also means that inserting the same object twice sends the same id twice.
void FreshId(std::string& id) {
  if (id.empty()) id = appkit::GetMongoObjectId();
}

// Inserts an archive row (its id is auto-increment) and keeps the new id.
template <class R>
Status InsertArchive(db::Executor& ex, R& row) {
  // R needs a static Schema() and an id that can hold the insert id. On failure the error goes
  // back before row.id is touched, so an id of 0 in a fresh row still means "not stored".
  auto r = R::Schema().Insert(ex, row);
  if (!r.ok()) return r.error();
  row.id = r->last_insert_id;
  return {};
}

}  // namespace

Status LogOperation::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return Schema().Insert(ex, *this).status();
}

Status LogFile::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return Schema().Insert(ex, *this).status();
}

Status LogPackage::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return Schema().Insert(ex, *this).status();
}

Status LogTask::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  // Overwrites whatever the caller put here: create_at is the time the log row was written, while
  // task_create_at, start_at and finish_at are stored as given.
  create_at = Now();
  return Schema().Insert(ex, *this).status();
}

Status LogTaskHour::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  create_at = Now();
  return Schema().Insert(ex, *this).status();
}

// Copies a live package into a new archive row without touching the database. The id stays 0 and
// create_at unset until Insert.
PackageArchive PackageArchive::From(const Package& p, std::string workspace_name) {
  PackageArchive a;
  a.package_id = p.id;
  a.title = p.title;
  a.notes = p.notes;
  a.num_files = p.num_files;
  a.num_files_file = p.num_files_file;
  a.num_files_dir = p.num_files_dir;
  a.num_files_dir_blank = p.num_files_dir_blank;
  a.size = p.size;
  a.origin_size = p.origin_size;
  a.expires = p.expires;
  a.expires_after_download = p.expires_after_download;
  a.is_closed = p.is_closed;
  a.is_broken = p.is_broken;
  a.is_deleted = p.is_deleted;
  a.is_content_deleted = p.is_content_deleted;
  a.is_downloadable = p.is_downloadable;
  a.downloadable_at = p.downloadable_at;
  a.deleted_by = p.deleted_by;
  a.deleted_at = p.deleted_at;
  a.real_delete_expires = p.real_delete_expires;
  a.project_id = p.project_id;
  // The name comes in as an argument and is stored beside project_id, so the archive row can be
  // read without looking the project up.
  a.project_name = std::move(workspace_name);
  // The package's own times go to prefixed fields because create_at of the archive row means the
  // time of archiving.
  a.package_create_at = p.create_at;
  a.package_update_at = p.update_at;
  return a;
}
Status PackageArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, *this);
}

// Same scheme as PackageArchive::From. A column added to File reaches the archive only if it is
// also copied here, as the fields are assigned one by one.
FileArchive FileArchive::From(const File& f, std::string workspace_name) {
  FileArchive a;
  a.file_id = f.id;
  a.package_id = f.package_id;
  a.name = f.name;
  a.path = f.path;
  a.type = f.type;
  a.size = f.size;
  a.mode = f.mode;
  a.path_abs = f.path_abs;
  a.composition = f.composition;
  a.origin_size = f.origin_size;
  a.num_segs = f.num_segs;
  a.seg_avg_size = f.seg_avg_size;
  a.storage = f.storage;
  a.storage_mode = f.storage_mode;
  a.encryption_type = f.encryption_type;
  a.encryption_block_size = f.encryption_block_size;
  a.digest_method = f.digest_method;
  a.digest = f.digest;
  a.project_id = f.project_id;
  a.project_name = std::move(workspace_name);
  a.file_create_at = f.create_at;
  a.file_update_at = f.update_at;
  return a;
}
Status FileArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, *this);
}

// Takes no workspace name: this archive row has no project fields, and package_id is its link to
// the package.
PackageJobArchive PackageJobArchive::From(const PackageJob& j) {
  PackageJobArchive a;
  a.package_job_id = j.id;
  a.package_id = j.package_id;
  a.operation = j.operation;
  a.user_id = j.user_id;
  a.state = j.state;
  a.is_read = j.is_read;
  a.start_at = j.start_at;
  a.finish_at = j.finish_at;
  a.finished_times = j.finished_times;
  a.finish_all_at = j.finish_all_at;
  a.is_deleted = j.is_deleted;
  a.deleted_at = j.deleted_at;
  a.is_disable = j.is_disable;
  a.disable_by = j.disable_by;
  a.disable_at = j.disable_at;
  a.package_job_create_at = j.create_at;
  a.package_job_update_at = j.update_at;
  return a;
}
Status PackageJobArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, *this);
}

// tasks_count, the three bit rates and peer_ips are not taken from the job and keep their defaults
// of 0 and empty. A writer that wants them stored must set them after From and before Insert.
FileJobArchive FileJobArchive::From(const FileJob& j) {
  FileJobArchive a;
  a.file_job_id = j.id;
  a.file_id = j.file_id;
  a.operation = j.operation;
  a.user_id = j.user_id;
  a.package_id = j.package_id;
  a.start_at = j.start_at;
  a.finish_at = j.finish_at;
  a.finished_size = j.finished_size;
  a.state = j.state;
  a.segs_state_bitmap = j.segs_state_bitmap;
  a.checked = j.checked;
  a.finished_times = j.finished_times;
  a.file_job_create_at = j.create_at;
  a.file_job_update_at = j.update_at;
  return a;
}
Status FileJobArchive::Insert(Store&, db::Executor& ex) {
  // Stamped before the insert, so create_at stays changed in the object even when the insert
  // fails.
  create_at = Now();
  return InsertArchive(ex, *this);
}

}  // namespace tarni::transfer::models
