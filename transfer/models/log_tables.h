/*
 * Declares plain records that know their own table: each struct pairs its fields with a static
 * Schema() for the column mapping and an Insert() that runs on the caller's executor. The log
 * structs are filled field by field and have text ids; the archive structs are built by From() out
 * of a live row and have integer ids given by the database. Numbers and flags start at 0 or false,
 * so a field the writer leaves alone is stored as that.
 */
#pragma once
// Rows of the activity-log tables and of the archive tables that keep the
// rows of really deleted packages. The writers decide what each row holds;
// these records only store it.
#include <cstdint>
#include <string>

#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/models/store.h"

namespace tarni::transfer::models {

// Names are stored next to the ids, so an entry still reads the same after a user or project is
// renamed or removed.
struct LogOperation {
  std::string id;  // fresh object id when empty
  std::string operator_id, operator_name, to_user_id, to_user_name;
  int64_t action = 0;
  std::string project_id, project_name;
  // Insert does not stamp this; the writer sets it before the call.
  Time operation_at;
  std::string ip, details, data, company_id;
  static const db::Fields<LogOperation>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

struct LogFile {
  // Filled by Insert when empty, kept when already set. The other log structs follow the same
  // rule.
  std::string id;
  std::string user_id, user_name, file_id, file_name, package_id, package_name, project_id, project_name;
  int64_t operation = 0;
  int64_t state = 0;
  // Set by the writer, as LogFile has no create_at that Insert would stamp.
  Time operation_at;
  int64_t size = 0;
  int64_t finish_size = 0;
  std::string root_user_id, root_user_name;
  static const db::Fields<LogFile>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// Has the same shape as LogFile but for a whole package: file_cnt takes the place of the single
// file's id and name, and there is no finish_size.
struct LogPackage {
  std::string id;
  std::string user_id, user_name, package_id, package_name, project_id, project_name;
  int64_t operation = 0;
  int64_t state = 0;
  Time operation_at;
  int64_t size = 0;
  std::string user_id_upload, user_name_upload, root_user_id, root_user_name;
  int64_t file_cnt = 0;
  static const db::Fields<LogPackage>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// Carries two sets of times: those of the task, which the writer supplies, and create_at of the
// log row itself.
struct LogTask {
  std::string id;
  std::string task_id, user_id, user_name, file_id, file_name, package_id, package_name, project_id, project_name,
      zone_id;
  int64_t operation = 0, state = 0, ubex_backend = 0, average_bitrate = 0;
  std::string peer_ip;
  int64_t allocated_bitrate = 0, traffic = 0, size = 0;
  Time task_create_at, start_at, finish_at;
  std::string root_user_id, root_user_name;
  Time create_at;  // set on insert
  static const db::Fields<LogTask>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// Differs from LogTask in that it has no state or task_create_at, but adds min_bitrate,
// max_bitrate, period and minute_bitrate. One task_id may appear in several rows, since each row
// gets its own id.
struct LogTaskHour {
  std::string id;
  std::string task_id, user_id, user_name, file_id, file_name, package_id, package_name, project_id, project_name,
      zone_id;
  int64_t operation = 0, ubex_backend = 0, allocated_bitrate = 0, average_bitrate = 0, min_bitrate = 0,
          max_bitrate = 0;
  std::string peer_ip;
  int64_t traffic = 0, size = 0;
  Time start_at, finish_at;
  int64_t period = 0;
  // minute_bitrate is text, unlike the integer bit rates above, and is stored as the writer
  // formatted it.
  std::string root_user_id, root_user_name, minute_bitrate;
  Time create_at;  // set on insert
  static const db::Fields<LogTaskHour>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// The archive copy of a package row (id is the archive table's own).
struct PackageArchive {
  // 0 until Insert succeeds, then the auto-increment value. The archived package's own id is in
  // package_id.
  int64_t id = 0;
  std::string package_id, title, notes;
  int64_t num_files = 0, num_files_file = 0, num_files_dir = 0, num_files_dir_blank = 0;
  uint64_t size = 0, origin_size = 0;
  int64_t expires = 0, expires_after_download = 0;
  bool is_closed = false, is_broken = false, is_deleted = false, is_content_deleted = false,
       is_downloadable = false;
  Time downloadable_at;
  std::string deleted_by;
  Time deleted_at;
  int64_t real_delete_expires = 0;
  // project_name is not read from the package; From receives it as an argument.
  std::string project_id, project_name;
  // The create and update times of the live row, renamed so that they do not clash with create_at
  // below.
  Time package_create_at, package_update_at;
  Time create_at;  // set on insert

  // Only builds the record; nothing is stored until Insert is called on the result.
  static PackageArchive From(const Package& p, std::string project_name);
  static const db::Fields<PackageArchive>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// The archive copy of a file row. file_id is the live row's id and package_id ties it to the
// PackageArchive row with the same package_id.
struct FileArchive {
  int64_t id = 0;
  std::string file_id, package_id, name, path;
  int64_t type = 0;
  uint64_t size = 0;
  int64_t mode = 0;
  std::string path_abs;
  int64_t composition = 0;
  uint64_t origin_size = 0;
  int64_t num_segs = 0;
  uint64_t seg_avg_size = 0;
  std::string storage;
  int64_t storage_mode = 0, encryption_type = 0, encryption_block_size = 0;
  std::string digest_method, digest, project_id, project_name;
  Time file_create_at, file_update_at;
  // Time of archiving, overwritten by Insert.
  Time create_at;

  static FileArchive From(const File& f, std::string project_name);
  static const db::Fields<FileArchive>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// The archive copy of a package job. Its state, read flag and times are those the job had when
// From was called; later changes to the job do not reach it.
struct PackageJobArchive {
  int64_t id = 0;
  std::string package_job_id, package_id;
  int64_t operation = 0;
  std::string user_id;
  int64_t state = 0;
  bool is_read = false;
  Time start_at, finish_at;
  int64_t finished_times = 0;
  Time finish_all_at;
  bool is_deleted = false;
  Time deleted_at;
  bool is_disable = false;
  std::string disable_by;
  Time disable_at;
  Time package_job_create_at, package_job_update_at;
  Time create_at;

  static PackageJobArchive From(const PackageJob& j);
  static const db::Fields<PackageJobArchive>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

// The archive copy of a file job, with room for totals that the job row itself does not supply.
struct FileJobArchive {
  int64_t id = 0;
  std::string file_job_id, file_id;
  int64_t operation = 0;
  std::string user_id, package_id;
  Time start_at, finish_at;
  uint64_t finished_size = 0;
  int64_t state = 0;
  // Copied as it stands from the job; nothing here interprets it.
  std::string segs_state_bitmap;
  int64_t checked = 0, finished_times = 0;
  Time file_job_create_at, file_job_update_at;
  // These four and peer_ips are left at their defaults by From, so 0 can also mean that the writer
  // supplied no value.
  int64_t tasks_count = 0, max_bitrate = 0, min_bitrate = 0, avg_bitrate = 0;
  std::string peer_ips;
  Time create_at;

  static FileJobArchive From(const FileJob& j);
  static const db::Fields<FileJobArchive>& Schema();  // the table (tables.cpp)
  Status Insert(Store& s, db::Executor& ex);
};

}  // namespace tarni::transfer::models
