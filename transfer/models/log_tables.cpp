#include "transfer/models/log_tables.h"

#include "transfer/models/internal.h"
#include "transfer/models/tables.h"
#include "utils/appkit/appkit.h"

namespace tarni::transfer::models {
namespace {

void FreshId(std::string& id) {
  if (id.empty()) id = appkit::GetMongoObjectId();
}

// Inserts an archive row (its id is auto-increment) and keeps the new id.
Status InsertArchive(db::Executor& ex, const db::Table& t, db::Args values, int64_t& id) {
  // Every column but the auto-increment id.
  std::string cols, ph;
  bool first = true;
  for (const auto& c : t.columns()) {
    if (c.name == "id") continue;
    if (!first) {
      cols += ',';
      ph += ',';
    }
    cols += "`" + c.name + "`";
    ph += '?';
    first = false;
  }
  auto r = internal::Exec(ex, "INSERT INTO `" + t.name() + "` (" + cols + ") VALUES (" + ph + ")", values);
  if (!r.ok()) return r.error();
  id = r->last_insert_id;
  return {};
}

}  // namespace

db::Args LogOperation::Values() const {
  return {id, operator_id, operator_name, to_user_id, to_user_name, action, project_id,
          project_name, operation_at, ip, details, data, company_id};
}
Status LogOperation::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return internal::InsertRow(ex, LogOpTable(), Values());
}

db::Args LogFile::Values() const {
  return {id, user_id, user_name, file_id, file_name, package_id, package_name, project_id,
          project_name, operation, state, operation_at, size, finish_size, root_user_id, root_user_name};
}
Status LogFile::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return internal::InsertRow(ex, LogFileTable(), Values());
}

db::Args LogPackage::Values() const {
  return {id, user_id, user_name, package_id, package_name, project_id, project_name, operation,
          state, operation_at, size, user_id_upload, user_name_upload, root_user_id, root_user_name, file_cnt};
}
Status LogPackage::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  return internal::InsertRow(ex, LogPackageTable(), Values());
}

db::Args LogTask::Values() const {
  return {id, task_id, user_id, user_name, file_id, file_name, package_id, package_name,
          project_id, project_name, zone_id, operation, state, ubex_backend, average_bitrate, peer_ip,
          allocated_bitrate, traffic, size, task_create_at, start_at, finish_at, root_user_id, root_user_name,
          create_at};
}
Status LogTask::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  create_at = Now();
  return internal::InsertRow(ex, LogTaskTable(), Values());
}

db::Args LogTaskHour::Values() const {
  return {id, task_id, user_id, user_name, file_id, file_name, package_id, package_name,
          project_id, project_name, zone_id, operation, ubex_backend, allocated_bitrate, average_bitrate,
          min_bitrate, max_bitrate, peer_ip, traffic, size, start_at, finish_at, period, root_user_id,
          root_user_name, minute_bitrate, create_at};
}
Status LogTaskHour::Insert(Store&, db::Executor& ex) {
  FreshId(id);
  create_at = Now();
  return internal::InsertRow(ex, LogTaskHourTable(), Values());
}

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
  a.project_name = std::move(workspace_name);
  a.package_create_at = p.create_at;
  a.package_update_at = p.update_at;
  return a;
}
db::Args PackageArchive::Values() const {
  return {package_id, title, notes, num_files, num_files_file, num_files_dir, num_files_dir_blank,
          size, origin_size, expires, expires_after_download, is_closed, is_broken, is_deleted,
          is_content_deleted, is_downloadable, downloadable_at, deleted_by, deleted_at, real_delete_expires,
          project_id, project_name, package_create_at, package_update_at, create_at};
}
Status PackageArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, ArchivePackageTable(), Values(), id);
}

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
db::Args FileArchive::Values() const {
  return {file_id, package_id, name, path, type, size, mode, path_abs, composition, origin_size,
          num_segs, seg_avg_size, storage, storage_mode, encryption_type, encryption_block_size, digest_method,
          digest, project_id, project_name, file_create_at, file_update_at, create_at};
}
Status FileArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, ArchiveFileTable(), Values(), id);
}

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
db::Args PackageJobArchive::Values() const {
  return {package_job_id, package_id, operation, user_id, state, is_read, start_at, finish_at,
          finished_times, finish_all_at, is_deleted, deleted_at, is_disable, disable_by, disable_at,
          package_job_create_at, package_job_update_at, create_at};
}
Status PackageJobArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, ArchivePackageJobTable(), Values(), id);
}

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
db::Args FileJobArchive::Values() const {
  return {file_job_id, file_id, operation, user_id, package_id, start_at, finish_at, finished_size,
          state, segs_state_bitmap, checked, finished_times, file_job_create_at, file_job_update_at,
          tasks_count, max_bitrate, min_bitrate, avg_bitrate, peer_ips, create_at};
}
Status FileJobArchive::Insert(Store&, db::Executor& ex) {
  create_at = Now();
  return InsertArchive(ex, ArchiveFileJobTable(), Values(), id);
}

}  // namespace tarni::transfer::models
