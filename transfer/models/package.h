#pragma once
// Packages, their files, stored copies in archive storage, and the read-only
// views of the manager's server_config, zone, company and project tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/store.h"

namespace tarni::transfer::models {

// Entry kind of a regular file; other values are folder kinds.
inline constexpr int kFileTypeRegular = 1;
// File storage mode of archive storage.
inline constexpr int kStorageModeArchive = 2;

struct Package {
  std::string id;
  std::string project_id;
  std::string title;
  std::string notes;
  int64_t num_files = 0;
  int64_t num_files_file = 0;
  int64_t num_files_dir = 0;
  int64_t num_files_dir_blank = 0;
  uint64_t size = 0;
  uint64_t origin_size = 0;
  int64_t expires = 0;
  int64_t expires_after_download = 0;
  bool is_closed = false;
  bool is_broken = false;
  bool is_deleted = false;
  bool is_content_deleted = false;
  bool is_downloadable = false;
  Time downloadable_at;
  std::string deleted_by;
  Time deleted_at;
  int64_t real_delete_expires = 0;
  Time create_at;
  Time update_at;

  static const db::Fields<Package>& Schema();  // the table (tables.cpp)

  // Inserts the row (create_at and update_at set to now).
  Status Insert(Store& s, db::Executor& ex);
  // Writes every column of the row by id, zero values included.
  Status Save(Store& s);
  // Sets is_downloadable and downloadable_at = now; writes only these two.
  Status SaveDownloadable(Store& s, bool flag);
  // Sets size and writes only that column.
  Status SaveSize(Store& s, uint64_t new_size);
  // "<Package(id:%s title:%s num_files:%d size:%d num_files_file:%d)>"
  std::string String() const;
};

struct File {
  std::string id;
  std::string package_id;
  std::string project_id;
  std::string name;
  std::string path;
  int64_t type = 0;
  uint64_t size = 0;
  int64_t mode = 0;
  std::string path_abs;
  int64_t composition = 0;
  uint64_t origin_size = 0;
  int64_t num_segs = 0;
  uint64_t seg_avg_size = 0;
  std::string storage;
  int64_t storage_mode = 0;
  int64_t encryption_type = 0;
  int64_t encryption_block_size = 0;
  std::string digest_method;
  std::string digest;
  Time create_at;
  Time update_at;

  static const db::Fields<File>& Schema();  // the table (tables.cpp)

  // Sets storage and writes only that column.
  Status SaveStorage(Store& s, std::string_view storage_url);
  // Bytes of segment `index` (from 0): seg_avg_size for every segment but the
  // last, the rest of the file for the last one, 0 outside 0..num_segs-1 and
  // for any segmenting that does not fit the file's size.
  uint64_t SegmentSize(int64_t index) const;
};

// Inserts file rows in batches inside `ex` (create_at and update_at now).
Status InsertFiles(Store& s, db::Executor& ex, std::vector<File>& files);

// A copy of a file in archive storage.
struct StorageFile {
  int64_t id = 0;
  std::string file_id;
  std::string path;
  uint64_t size = 0;
  std::string user_id;
  Time created_at;
  Time updated_at;
  Time deleted_at;

  static const db::Fields<StorageFile>& Schema();  // the table (tables.cpp)
};

struct ServerConfig {
  std::string tarni_manager_code;
  int64_t max_upload_bps = 0;
  int64_t max_download_bps = 0;
  int64_t package_delete_expire = 0;
  std::string server_name;
  std::string server_type;
  static const db::Fields<ServerConfig>& Schema();  // a view of the manager's table
};

struct Zone {
  std::string id, name, host, secret_key, description;
  Time create_at, update_at;
  static const db::Fields<Zone>& Schema();  // a view of the manager's table
};

struct Company {
  std::string id, name;
  Time expired_at;
};

struct CompanyStorageQuota {
  std::string id;
  uint64_t size = 0;
};
using CompanyUsedQuota = CompanyStorageQuota;

// ---------------------------------------------------------------- packages

// "id=? and is_deleted=0"; none: not exist.
Result<Package> GetPackage(Store& s, std::string_view id);
// The live package read through the transaction `tx`, its row locked until
// the transaction ends; "model not existed" when it is missing or soft-deleted.
Result<Package> LockPackage(Store& s, db::Executor& tx, std::string_view id);
// "id=?", deleted or not.
Result<Package> GetPackageByID(Store& s, std::string_view id);
Result<Package> GetPackageUnscoped(Store& s, std::string_view id);
// is_deleted = true, deleted_by, deleted_at = now on "id=?".
Status PackageSoftDelete(Store& s, db::Executor& tx, std::string_view id, std::string_view deleted_by);
Status PackageDelete(Store& s, db::Executor& tx, std::string_view id);
// Packages with "is_deleted=0 and expires>0", ordered by id; with a page,
// the rows after page->after_id.
Result<std::vector<Package>> GetPackagesWithExpires(Store& s, const IdPage* page = nullptr);
// Packages with "is_deleted=1", read from the database (never the row
// cache), ordered by id; with a page, the rows after page->after_id.
Result<std::vector<Package>> GetPackagesSoftDeleted(Store& s, const IdPage* page = nullptr);

// ---------------------------------------------------------------- files

Result<File> GetFile(Store& s, std::string_view id);
// "package_id=?" (and "type=1" with files_only); with a page, total_num is
// set to the count and the page (ordered by id) is read.
Result<std::vector<File>> GetPackageFiles(Store& s, std::string_view package_id, Pagination* page = nullptr,
                                          bool files_only = false);
// Distinct rows whose id is listed; with a user id only files of packages in
// which that user has a package job of `operation`.
Result<std::vector<File>> GetBunchFiles(Store& s, const std::vector<std::string>& file_ids, std::string_view user_id,
                                        int operation);
// Sum of origin_size (origin) or size over "package_id=?"; 0 without rows.
Result<uint64_t> SumPackageFileSize(Store& s, std::string_view package_id, bool origin);
Result<int64_t> CountPackageFiles(Store& s, std::string_view package_id);
// The first row "package_id=? and storage!=''"; none: not exist.
Result<File> GetFileHasStorage(Store& s, std::string_view package_id);
Status FilesDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id);
// Write size and origin_size (both the value) / storage / path; with 0 or an
// empty text only update_at changes.
Status UpdateFileSize(Store& s, std::string_view file_id, uint64_t size);
Status UpdateFileStorage(Store& s, std::string_view file_id, std::string_view storage_url);
Status UpdateFilePath(Store& s, std::string_view file_id, std::string_view path);

// ---------------------------------------------------------------- stored copies

Result<StorageFile> GetStorageFile(Store& s, int64_t id);
// For each path in list order, the ids of the live rows whose path equals it
// (an id is listed once per path that names it). An empty path is refused
// with an invalid-argument error before anything is read: it would name no
// file. Stops at the first failing query.
Result<std::vector<int64_t>> GetStorageFileIDs(Store& s, const std::vector<std::string>& paths);
// Inserts one copy (created_at and updated_at now); returns its id.
Result<int64_t> InsertStorageFile(Store& s, db::Executor& ex, const StorageFile& f);
// Sets deleted_at = now on the listed live rows; returns how many changed.
Result<uint64_t> StorageFilesSoftDelete(Store& s, db::Executor& ex, const std::vector<int64_t>& ids);

// ---------------------------------------------------------------- manager tables

Result<ServerConfig> GetServerConfig(Store& s);
Result<std::vector<Zone>> GetZones(Store& s);
Result<Zone> GetZone(Store& s, std::string_view id);
// Whether the company has expired: expired_at (in whole seconds) strictly
// before now; an unset expired_at (NULL or the epoch) never expires. No row: the error
// "Company(<id>) not exist!".
Result<bool> CheckCompanyIsExpired(Store& s, std::string_view company_id);
Result<bool> CheckCompanyIsExpiredAt(Store& s, std::string_view company_id, TimePoint now);
// {company.id, company.storage_quota} of the workspace's company.
Result<std::vector<CompanyStorageQuota>> GetCompanyStorageQuota(Store& s, std::string_view workspace_id);
// {company id, sum of package.size of live packages} of the company.
Result<std::vector<CompanyUsedQuota>> GetCompanyUsedQuota(Store& s, std::string_view company_id);
// Workspace ids of a company, or of the one workspace of that name. Errors
// carry the service code in `code`: 107 "invalid param" for an empty company name, 300
// "The workspace not exist!" for a named workspace that does not exist, 151
// "db failed" when the name is not unique within the company.
Result<std::vector<std::string>> GetWorkspaceIDs(Store& s, std::string_view company_name,
                                                 std::string_view workspace_name);

}  // namespace tarni::transfer::models
