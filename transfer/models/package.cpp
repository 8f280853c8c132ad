#include "transfer/models/package.h"

#include "transfer/models/internal.h"
#include "transfer/models/tables.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::models {

using internal::Exec;
using internal::Map;
using internal::Query;
using internal::QueryInt;

// ---------------------------------------------------------------- Package

Package Package::FromRow(const db::Row& r) {
  Package p;
  p.id = r.Str("id");
  p.project_id = r.Str("project_id");
  p.title = r.Str("title");
  p.notes = r.Str("notes");
  p.num_files = r.Int64("num_files");
  p.num_files_file = r.Int64("num_files_file");
  p.num_files_dir = r.Int64("num_files_dir");
  p.num_files_dir_blank = r.Int64("num_files_dir_blank");
  p.size = r.UInt64("size");
  p.origin_size = r.UInt64("origin_size");
  p.expires = r.Int64("expires");
  p.expires_after_download = r.Int64("expires_after_download");
  p.is_closed = r.Bool("is_closed");
  p.is_broken = r.Bool("is_broken");
  p.is_deleted = r.Bool("is_deleted");
  p.is_content_deleted = r.Bool("is_content_deleted");
  p.is_downloadable = r.Bool("is_downloadable");
  p.downloadable_at = r.Time("downloadable_at");
  p.deleted_by = r.Str("deleted_by");
  p.deleted_at = r.Time("deleted_at");
  p.real_delete_expires = r.Int64("real_delete_expires");
  p.create_at = r.Time("create_at");
  p.update_at = r.Time("update_at");
  return p;
}

db::Args Package::Values() const {
  return {id,          project_id,     title,           notes,      num_files,          num_files_file,
          num_files_dir, num_files_dir_blank, size,     origin_size, expires,           expires_after_download,
          is_closed,   is_broken,      is_deleted,      is_content_deleted, is_downloadable, downloadable_at,
          deleted_by,  deleted_at,     real_delete_expires, create_at, update_at};
}

Status Package::Insert(Store& s, db::Executor& ex) {
  create_at = update_at = Now();
  s.Invalidate(PackageTable().name(), id);
  return internal::InsertRow(ex, PackageTable(), Values());
}

Status Package::Save(Store& s) {
  update_at = Now();
  return internal::UpdateAllById(s, s.db(), PackageTable(), Values(), id);
}

Status Package::SaveDownloadable(Store& s, bool flag) {
  is_downloadable = flag;
  downloadable_at = Now();
  update_at = Now();
  auto r = Exec(s.db(), "UPDATE `package` SET `is_downloadable`=?,`downloadable_at`=?,`update_at`=? WHERE `id`=?",
                {flag, downloadable_at, update_at, id});
  s.Invalidate("package", id);
  return r.status();
}

Status Package::SaveSize(Store& s, uint64_t new_size) {
  size = new_size;
  update_at = Now();
  auto r = Exec(s.db(), "UPDATE `package` SET `size`=?,`update_at`=? WHERE `id`=?", {size, update_at, id});
  s.Invalidate("package", id);
  return r.status();
}

std::string Package::String() const {
  return "<Package(id:" + id + " title:" + title + " num_files:" + std::to_string(num_files) +
         " size:" + std::to_string(size) + " num_files_file:" + std::to_string(num_files_file) + ")>";
}

Result<Package> GetPackageByID(Store& s, std::string_view id) {
  auto r = internal::ReadById(s, PackageTable(), id);
  if (!r.ok()) return r.error();
  return Package::FromRow(*r);
}

Result<Package> GetPackageUnscoped(Store& s, std::string_view id) { return GetPackageByID(s, id); }

Result<Package> GetPackage(Store& s, std::string_view id) {
  auto r = GetPackageByID(s, id);
  if (!r.ok()) return r;
  if (r->is_deleted) return Error::NotExist();
  return r;
}

Status PackageSoftDelete(Store& s, db::Executor& tx, std::string_view id, std::string_view deleted_by) {
  TimePoint now = Now();
  auto r = Exec(tx, "UPDATE `package` SET `is_deleted`=?,`deleted_by`=?,`deleted_at`=?,`update_at`=? WHERE `id`=?",
                {true, deleted_by, now, now, id});
  s.Invalidate("package", id);
  return r.status();
}

Status PackageDelete(Store& s, db::Executor& tx, std::string_view id) {
  auto r = Exec(tx, "DELETE FROM `package` WHERE `id`=?", {id});
  s.Invalidate("package", id);
  return r.status();
}

namespace {
Result<std::vector<Package>> PackagesWhere(Store& s, const db::Where& w, const IdPage* page) {
  db::Args args;
  std::string sql = PackageTable().SelectSql() + internal::KeysetSql(w, page, args);
  auto rows = Query(s.db(), sql, args);
  if (!rows.ok()) return rows.error();
  return Map<Package>(*rows);
}
}  // namespace

Result<std::vector<Package>> GetPackagesWithExpires(Store& s, const IdPage* page) {
  db::Where w;
  w.And("is_deleted=0 and expires>0");
  return PackagesWhere(s, w, page);
}

Result<std::vector<Package>> GetPackagesSoftDeleted(Store& s, const IdPage* page) {
  db::Where w;
  w.And("is_deleted=1");
  return PackagesWhere(s, w, page);
}

// ---------------------------------------------------------------- File

File File::FromRow(const db::Row& r) {
  File f;
  f.id = r.Str("id");
  f.package_id = r.Str("package_id");
  f.project_id = r.Str("project_id");
  f.name = r.Str("name");
  f.path = r.Str("path");
  f.type = r.Int64("type");
  f.size = r.UInt64("size");
  f.mode = r.Int64("mode");
  f.path_abs = r.Str("path_abs");
  f.composition = r.Int64("composition");
  f.origin_size = r.UInt64("origin_size");
  f.num_segs = r.Int64("num_segs");
  f.seg_avg_size = r.UInt64("seg_avg_size");
  f.storage = r.Str("storage");
  f.storage_mode = r.Int64("storage_mode");
  f.encryption_type = r.Int64("encryption_type");
  f.encryption_block_size = r.Int64("encryption_block_size");
  f.digest_method = r.Str("digest_method");
  f.digest = r.Str("digest");
  f.create_at = r.Time("create_at");
  f.update_at = r.Time("update_at");
  return f;
}

db::Args File::Values() const {
  return {id,          package_id,  project_id,  name,           path,          type,
          size,        mode,        path_abs,    composition,    origin_size,   num_segs,
          seg_avg_size, storage,    storage_mode, encryption_type, encryption_block_size, digest_method,
          digest,      create_at,   update_at};
}

Status File::SaveStorage(Store& s, std::string_view storage_url) {
  storage = std::string(storage_url);
  update_at = Now();
  auto r = Exec(s.db(), "UPDATE `file` SET `storage`=?,`update_at`=? WHERE `id`=?", {storage, update_at, id});
  s.Invalidate("file", id);
  return r.status();
}

uint64_t File::SegmentSize(int64_t index) const {
  if (index < 0 || index >= num_segs) return 0;
  if (index < num_segs - 1) {
    // A segmenting whose full segments pass the file's size fits nothing.
    uint64_t before_last = static_cast<uint64_t>(num_segs - 1);
    if (seg_avg_size != 0 && before_last > size / seg_avg_size) return 0;
    return seg_avg_size;
  }
  uint64_t before_last = static_cast<uint64_t>(num_segs - 1);
  if (before_last != 0 && seg_avg_size > size / before_last) return 0;  // would underflow
  return size - before_last * seg_avg_size;
}

Status InsertFiles(Store& s, db::Executor& ex, std::vector<File>& files) {
  if (files.empty()) return {};
  const db::Table& t = FileTable();
  const size_t ncols = t.columns().size();
  constexpr size_t kBatch = 500;  // rows per statement, well below the placeholder limit
  TimePoint now = Now();
  std::string row_ph = "(" + db::Placeholders(static_cast<int>(ncols)) + ")";
  for (size_t start = 0; start < files.size(); start += kBatch) {
    size_t end = std::min(files.size(), start + kBatch);
    std::string sql = "INSERT INTO `file` (" + t.ColumnList() + ") VALUES ";
    db::Args args;
    args.reserve((end - start) * ncols);
    for (size_t i = start; i < end; ++i) {
      files[i].create_at = files[i].update_at = now;
      if (i != start) sql += ',';
      sql += row_ph;
      for (auto& v : files[i].Values()) args.push_back(std::move(v));
      s.Invalidate("file", files[i].id);
    }
    if (auto r = Exec(ex, sql, args); !r.ok()) return r.error();
  }
  return {};
}

Result<File> GetFile(Store& s, std::string_view id) {
  auto r = internal::ReadById(s, FileTable(), id);
  if (!r.ok()) return r.error();
  return File::FromRow(*r);
}

Result<std::vector<File>> GetPackageFiles(Store& s, std::string_view package_id, Pagination* page, bool files_only) {
  db::Where w;
  w.And("package_id=?", package_id);
  if (files_only) w.And("type=?", kFileTypeRegular);
  auto rows = internal::SelectCountedPage(s, FileTable(), w, page);
  if (!rows.ok()) return rows.error();
  return Map<File>(*rows);
}

Result<std::vector<File>> GetBunchFiles(Store& s, const std::vector<std::string>& file_ids, std::string_view user_id,
                                        int operation) {
  std::vector<File> out;
  constexpr size_t kChunk = 1000;
  for (size_t start = 0; start < file_ids.size(); start += kChunk) {
    size_t end = std::min(file_ids.size(), start + kChunk);
    db::Args args;
    for (size_t i = start; i < end; ++i) args.emplace_back(file_ids[i]);
    std::string in = "(" + db::Placeholders(static_cast<int>(end - start)) + ")";
    std::string sql;
    if (user_id.empty()) {
      sql = FileTable().SelectSql() + " WHERE `id` IN " + in;
    } else {
      sql = "SELECT DISTINCT " + FileTable().ColumnList("file") +
            " FROM `file` INNER JOIN `package_job` ON package_job.package_id = file.package_id WHERE file.id IN " +
            in + " AND package_job.user_id=? AND package_job.operation=?";
      args.emplace_back(user_id);
      args.emplace_back(operation);
    }
    auto rows = Query(s.db(), sql, args);
    if (!rows.ok()) return rows.error();
    auto part = Map<File>(*rows);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

Result<uint64_t> SumPackageFileSize(Store& s, std::string_view package_id, bool origin) {
  std::string sql = origin ? "SELECT COALESCE(SUM(`origin_size`),0) FROM `file` WHERE package_id=?"
                           : "SELECT COALESCE(SUM(`size`),0) FROM `file` WHERE package_id=?";
  auto r = s.db().QueryRow(sql, {package_id});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return uint64_t{0};
  return (*r)->UInt64(size_t{0});
}

Result<int64_t> CountPackageFiles(Store& s, std::string_view package_id) {
  return QueryInt(s.db(), "SELECT COUNT(*) FROM `file` WHERE package_id=?", {package_id});
}

Result<File> GetFileHasStorage(Store& s, std::string_view package_id) {
  auto r = s.db().QueryRow(FileTable().SelectSql() + " WHERE package_id=? and storage!='' LIMIT 1", {package_id});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::NotExist();
  return File::FromRow(**r);
}

Status FilesDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id) {
  auto ids = internal::IdsForInvalidation(s, tx, FileTable(), " WHERE package_id=?", {package_id});
  auto r = Exec(tx, "DELETE FROM `file` WHERE package_id=?", {package_id});
  internal::InvalidateAll(s, FileTable(), ids);
  return r.status();
}

namespace {
// Writes the column only with a value; update_at always.
Status UpdateFileColumn(Store& s, std::string_view file_id, const std::string& set_sql, db::Args values,
                        bool has_value) {
  TimePoint now = Now();
  std::string sql = "UPDATE `file` SET ";
  db::Args args;
  if (has_value) {
    sql += set_sql + ",";
    args = std::move(values);
  }
  sql += "`update_at`=? WHERE `id`=?";
  args.emplace_back(now);
  args.emplace_back(file_id);
  auto r = Exec(s.db(), sql, args);
  s.Invalidate("file", file_id);
  return r.status();
}
}  // namespace

Status UpdateFileSize(Store& s, std::string_view file_id, uint64_t size) {
  return UpdateFileColumn(s, file_id, "`size`=?,`origin_size`=?", {size, size}, size != 0);
}

Status UpdateFileStorage(Store& s, std::string_view file_id, std::string_view storage_url) {
  return UpdateFileColumn(s, file_id, "`storage`=?", {storage_url}, !storage_url.empty());
}

Status UpdateFilePath(Store& s, std::string_view file_id, std::string_view path) {
  return UpdateFileColumn(s, file_id, "`path`=?", {path}, !path.empty());
}

// ---------------------------------------------------------------- StorageFile

StorageFile StorageFile::FromRow(const db::Row& r) {
  StorageFile f;
  f.id = r.Int64("id");
  f.file_id = r.Str("file_id");
  f.path = r.Str("path");
  f.size = r.UInt64("size");
  f.user_id = r.Str("user_id");
  f.created_at = r.Time("created_at");
  f.updated_at = r.Time("updated_at");
  f.deleted_at = r.Time("deleted_at");
  return f;
}

Result<StorageFile> GetStorageFile(Store& s, int64_t id) {
  auto r = s.db().QueryRow(StorageFileTable().SelectSql() + " WHERE id = ? AND deleted_at IS NULL",
                           {static_cast<long long>(id)});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::NotExist();
  return StorageFile::FromRow(**r);
}

Result<std::vector<int64_t>> GetStorageFileIDs(Store& s, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (p.empty()) return Error::Invalid("empty storage file path");
  std::vector<int64_t> ids;
  for (const auto& p : paths) {
    auto rows = Query(s.db(), "SELECT `id` FROM `storage_file` WHERE `path` = ? AND deleted_at IS NULL ORDER BY `id`",
                      {p});
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) ids.push_back(r.Int64(size_t{0}));
  }
  return ids;
}

Result<int64_t> InsertStorageFile(Store&, db::Executor& ex, const StorageFile& f) {
  TimePoint now = Now();
  auto r = Exec(ex,
                "INSERT INTO `storage_file` (`file_id`,`path`,`size`,`user_id`,`created_at`,`updated_at`) "
                "VALUES (?,?,?,?,?,?)",
                {f.file_id, f.path, f.size, f.user_id, now, now});
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

Result<uint64_t> StorageFilesSoftDelete(Store&, db::Executor& ex, const std::vector<int64_t>& ids) {
  if (ids.empty()) return uint64_t{0};
  TimePoint now = Now();
  db::Args args{now, now};
  for (int64_t id : ids) args.emplace_back(static_cast<long long>(id));
  auto r = Exec(ex,
                "UPDATE `storage_file` SET `deleted_at`=?,`updated_at`=? WHERE deleted_at IS NULL AND `id` IN (" +
                    db::Placeholders(static_cast<int>(ids.size())) + ")",
                args);
  if (!r.ok()) return r.error();
  return r->affected_rows;
}

// ---------------------------------------------------------------- manager tables

Result<ServerConfig> GetServerConfig(Store& s) {
  const char* sql =
      "SELECT `tarni_manager_code`,`max_upload_bps`,`max_download_bps`,`package_delete_expire`,`server_name`,"
      "`server_type` FROM `server_config` LIMIT 1";
  // Always read from the database, never the row cache: the manager and the
  // consoles write server_config and do not drop cached rows, so a cached
  // copy (kept in Redis across restarts) could hide a changed code name or
  // bit-rate ceiling for as long as it is used.
  auto r = s.db().QueryRow(sql);
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::NotExist();
  const db::Row* row = &**r;
  ServerConfig c;
  c.tarni_manager_code = row->Str("tarni_manager_code");
  c.max_upload_bps = row->Int64("max_upload_bps");
  c.max_download_bps = row->Int64("max_download_bps");
  c.package_delete_expire = row->Int64("package_delete_expire");
  c.server_name = row->Str("server_name");
  c.server_type = row->Str("server_type");
  return c;
}

namespace {
const char* kZoneSelect =
    "SELECT `id`,`name`,`host`,`secret_key`,`description`,`create_at`,`update_at` FROM `zone`";
Zone ZoneFromRow(const db::Row& r) {
  Zone z;
  z.id = r.Str("id");
  z.name = r.Str("name");
  z.host = r.Str("host");
  z.secret_key = r.Str("secret_key");
  z.description = r.Str("description");
  z.create_at = r.Time("create_at");
  z.update_at = r.Time("update_at");
  return z;
}
}  // namespace

Result<std::vector<Zone>> GetZones(Store& s) {
  auto rows = Query(s.db(), std::string(kZoneSelect) + " ORDER BY `id`");
  if (!rows.ok()) return rows.error();
  std::vector<Zone> out;
  for (const auto& r : *rows) out.push_back(ZoneFromRow(r));
  return out;
}

Result<Zone> GetZone(Store& s, std::string_view id) {
  auto r = s.db().QueryRow(std::string(kZoneSelect) + " WHERE id=?", {id});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::NotExist();
  return ZoneFromRow(**r);
}

Result<bool> CheckCompanyIsExpiredAt(Store& s, std::string_view company_id, TimePoint now) {
  auto r = s.db().QueryRow("SELECT `id`,`name`,`expired_at` FROM `company` WHERE id = ?", {company_id});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::Invalid("Company(" + std::string(company_id) + ") not exist!");
  auto expired_at = (*r)->Time("expired_at");
  if (!expired_at) return true;  // unset: the zero time, long past
  return *expired_at < now;
}

Result<bool> CheckCompanyIsExpired(Store& s, std::string_view company_id) {
  return CheckCompanyIsExpiredAt(s, company_id, Now());
}

Result<std::vector<CompanyStorageQuota>> GetCompanyStorageQuota(Store& s, std::string_view workspace_id) {
  auto rows = Query(s.db(),
                    "SELECT company.id, company.storage_quota FROM `company` INNER JOIN `project` ON "
                    "project.company_id = company.id WHERE project.id = ?",
                    {workspace_id});
  if (!rows.ok()) return rows.error();
  std::vector<CompanyStorageQuota> out;
  for (const auto& r : *rows) out.push_back({r.Str(size_t{0}), r.UInt64(size_t{1})});
  return out;
}

Result<std::vector<CompanyUsedQuota>> GetCompanyUsedQuota(Store& s, std::string_view company_id) {
  auto rows = Query(s.db(),
                    "SELECT project.company_id, COALESCE(SUM(package.size),0) FROM `package` INNER JOIN `project` ON "
                    "package.project_id = project.id WHERE package.is_deleted = 0 AND project.company_id = ? "
                    "GROUP BY project.company_id",
                    {company_id});
  if (!rows.ok()) return rows.error();
  std::vector<CompanyUsedQuota> out;
  for (const auto& r : *rows) out.push_back({r.Str(size_t{0}), r.UInt64(size_t{1})});
  return out;
}

Result<std::vector<std::string>> GetWorkspaceIDs(Store& s, std::string_view company_name,
                                                 std::string_view workspace_name) {
  if (company_name.empty()) return Error::Invalid("invalid param", 107);
  std::string sql = "SELECT project.id FROM `company` INNER JOIN `project` ON company.id = project.company_id";
  db::Args args{company_name};
  if (workspace_name.empty()) {
    sql += " WHERE company.name=?";
  } else {
    sql += " WHERE company.name = ? and project.name = ?";
    args.emplace_back(workspace_name);
  }
  auto rows = Query(s.db(), sql, args);
  if (!rows.ok()) return rows.error();
  if (!workspace_name.empty()) {
    if (rows->empty()) return Error::Invalid("The workspace not exist!", 300);
    if (rows->size() > 1) {
      TLOG_ERROR << "companyName + workspaceName combination should be unique, need to check internal logics of "
                    "companyName+workspaceName combinations";
      return Error::Invalid("db failed", 151);
    }
  }
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.Str(size_t{0}));
  return ids;
}

}  // namespace tarni::transfer::models
