/*
 * Reads and writes packages, files, stored files and the manager's tables. Functions that take a
 * db::Executor run their SQL on it and can join the caller's transaction; the others use the
 * store's own connection and stand apart from it. Package and file reads by id go through
 * internal::ReadRecordById, while lists, locks and manager tables are queried directly.
 * Hand-written updates and deletes of package and file rows are therefore followed by Invalidate
 * with the row's id, and new ones need the same. Soft-deleted packages stay in the table until
 * PackageDelete removes them.
 */
#include "transfer/models/package.h"

#include "transfer/models/internal.h"
#include "transfer/models/tables.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::models {

// ---------------------------------------------------------------- Package

Status Package::Insert(Store& s, db::Executor& ex) {
  // Both times get the same value, so a row that was never changed has create_at equal to
  // update_at.
  create_at = update_at = Now();
  s.Invalidate(PackageTable().name(), id);
  return Schema().Insert(ex, *this).status();
}

// Goes through UpdateAll with the object's present values, so a stale copy can overwrite newer
// data. Prefer the narrower savers below when one or two columns change. It uses s.db(), so it is
// not part of a transaction the caller has open.
Status Package::Save(Store& s) {
  update_at = Now();
  return internal::UpdateAll(s, s.db(), *this);
}

Status Package::SaveDownloadable(Store& s, bool flag) {
  is_downloadable = flag;
  // Stamped for either value of flag, so it holds the time of the last switch, not only of the
  // last release.
  downloadable_at = Now();
  update_at = Now();
  // A column must be named here to be written; other fields changed on the object stay in memory.
  // update_at is in the list for that reason.
  return internal::UpdateColumns(s, s.db(), *this, {"is_downloadable", "downloadable_at", "update_at"});
}

// Changes size alone; origin_size keeps its value.
Status Package::SaveSize(Store& s, uint64_t new_size) {
  size = new_size;
  update_at = Now();
  return internal::UpdateColumns(s, s.db(), *this, {"size", "update_at"});
}

std::string Package::String() const {
  return "<Package(id:" + id + " title:" + title + " num_files:" + std::to_string(num_files) +
         " size:" + std::to_string(size) + " num_files_file:" + std::to_string(num_files_file) + ")>";
}

Result<Package> GetPackageByID(Store& s, std::string_view id) { return internal::ReadRecordById<Package>(s, id); }

// Returns soft-deleted packages as well, and so does GetPackageByID. Use GetPackage when a deleted
// one must count as absent.
Result<Package> GetPackageUnscoped(Store& s, std::string_view id) { return GetPackageByID(s, id); }

Result<Package> GetPackage(Store& s, std::string_view id) {
  auto r = GetPackageByID(s, id);
  if (!r.ok()) return r;
  // A soft-deleted row gets the same kind of answer as LockPackage gives for a missing one, so
  // callers need no check of is_deleted themselves.
  if (r->is_deleted) return NotExistError();
  return r;
}

// Reads the row from the database and locks it until the transaction ends, so the values returned
// cannot be changed by others meanwhile. tx must be an open transaction: under autocommit the lock
// would end with the statement.
Result<Package> LockPackage(Store&, db::Executor& tx, std::string_view id) {
  auto rows = internal::QueryRecords<Package>(tx, PackageTable().SelectSql() + " WHERE `id`=? FOR UPDATE", {id});
  if (!rows.ok()) return rows.error();
  // A soft-deleted row was still selected and locked; the lock is held until the transaction ends
  // even though the caller gets an error.
  if (rows->empty() || rows->front().is_deleted) return NotExistError();
  return std::move(rows->front());
}

Status PackageSoftDelete(Store& s, db::Executor& tx, std::string_view id, std::string_view deleted_by) {
  TimePoint now = Now();
  // One timestamp serves deleted_at and update_at. There is no test of is_deleted, so a second
  // call replaces the first deleter and time.
  auto r = tx.Exec("UPDATE `package` SET `is_deleted`=?,`deleted_by`=?,`deleted_at`=?,`update_at`=? WHERE `id`=?",
                {true, deleted_by, now, now, id});
  s.Invalidate("package", id);
  return r.status();
}

// Removes the row for good. The package's files are not touched here; FilesDeleteByPackage does
// that and can share the same tx.
Status PackageDelete(Store& s, db::Executor& tx, std::string_view id) {
  auto r = tx.Exec("DELETE FROM `package` WHERE `id`=?", {id});
  s.Invalidate("package", id);
  return r.status();
}

namespace {
// Shared by the two listings below. KeysetSql gets args along with the condition, and the same
// args then go to the query, so the SQL must be built before QueryRecords is called.
Result<std::vector<Package>> PackagesWhere(Store& s, const db::Where& w, const IdPage* page) {
  db::Args args;
  std::string sql = PackageTable().SelectSql() + internal::KeysetSql(w, page, args);
  return internal::QueryRecords<Package>(s.db(), sql, args);
}
}  // namespace

Result<std::vector<Package>> GetPackagesWithExpires(Store& s, const IdPage* page) {
  db::Where w;
  // Packages with expires of 0 or less are left out, as are deleted ones. Whether the time has
  // passed is for the caller to work out.
  w.And("is_deleted=0 and expires>0");
  return PackagesWhere(s, w, page);
}

Result<std::vector<Package>> GetPackagesSoftDeleted(Store& s, const IdPage* page) {
  db::Where w;
  w.And("is_deleted=1");
  return PackagesWhere(s, w, page);
}

// ---------------------------------------------------------------- File

Status File::SaveStorage(Store& s, std::string_view storage_url) {
  storage = std::string(storage_url);
  update_at = Now();
  return internal::UpdateColumns(s, s.db(), *this, {"storage", "update_at"});
}

// Segments are counted from 0; all but the last have seg_avg_size bytes and the last takes the
// remainder. With size 10, seg_avg_size 4 and num_segs 3 the results are 4, 4 and 2. An index out
// of range gives 0, and so does a layout that does not fit: with size 7, two full segments would
// already need 8 bytes.
uint64_t File::SegmentSize(int64_t index) const {
  if (index < 0 || index >= num_segs) return 0;
  if (index < num_segs - 1) {
    // A segmenting whose full segments pass the file's size fits nothing.
    uint64_t before_last = static_cast<uint64_t>(num_segs - 1);
    // Compares by division because the product of count and segment size could overflow. The zero
    // test must come first, as it guards the division.
    if (seg_avg_size != 0 && before_last > size / seg_avg_size) return 0;
    return seg_avg_size;
  }
  uint64_t before_last = static_cast<uint64_t>(num_segs - 1);
  // Same fit test from the other side: for size 7 and two full segments, 4 > 7 / 2 = 3 gives 0
  // instead of a wrapped unsigned result. With a single segment before_last is 0, the test is
  // skipped and the whole size is returned.
  if (before_last != 0 && seg_avg_size > size / before_last) return 0;  // would underflow
  return size - before_last * seg_avg_size;
}

// Stamps the caller's own vector, so the times can be read there afterwards. One time is used for
// the whole batch; 1200 files go out as statements of 500, 500 and 200 rows. Pass a transaction if
// a failure midway must not leave earlier rows behind.
Status InsertFiles(Store& s, db::Executor& ex, std::vector<File>& files) {
  TimePoint now = Now();
  for (File& f : files) {
    f.create_at = f.update_at = now;
    s.Invalidate("file", f.id);
  }
  // 500 rows per statement, well below the placeholder limit.
  return File::Schema().InsertMany(ex, files, 500);
}

Result<File> GetFile(Store& s, std::string_view id) { return internal::ReadRecordById<File>(s, id); }

Result<std::vector<File>> GetPackageFiles(Store& s, std::string_view package_id, Pagination* page, bool files_only) {
  db::Where w;
  w.And("package_id=?", package_id);
  // Without files_only, entries of other types are listed and counted too.
  if (files_only) w.And("type=?", kFileTypeRegular);
  auto rows = internal::SelectCountedPage(s, FileTable(), w, page);
  if (!rows.ok()) return rows.error();
  return File::Schema().FromRows(*rows);
}

// Finds files by id, in groups of up to 1000: 2500 ids take three queries. With a user_id, a file
// is returned only if that user has a package_job for its package with the given operation;
// without one, operation is ignored. Ids that match nothing are skipped and the order of file_ids
// is not kept, so match results by id. An empty list gives an empty result without a query.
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
      // A user may have several matching jobs for one package, and the join would repeat the file
      // for each; DISTINCT folds them. It works within one group, so an id given twice in
      // different groups still comes back twice.
      sql = "SELECT DISTINCT " + FileTable().ColumnList("file") +
            " FROM `file` INNER JOIN `package_job` ON package_job.package_id = file.package_id WHERE file.id IN " +
            in + " AND package_job.user_id=? AND package_job.operation=?";
      // The ids are already in args, so these two must follow in this order to meet the
      // placeholders after the IN list.
      args.emplace_back(user_id);
      args.emplace_back(operation);
    }
    auto part = internal::QueryRecords<File>(s.db(), sql, args);
    if (!part.ok()) return part.error();
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  return out;
}

// Adds up origin_size or size over all rows of the package. SUM over no rows is NULL, which
// COALESCE turns into 0, so a package without files gives 0 and not an error.
Result<uint64_t> SumPackageFileSize(Store& s, std::string_view package_id, bool origin) {
  std::string sql = origin ? "SELECT COALESCE(SUM(`origin_size`),0) FROM `file` WHERE package_id=?"
                           : "SELECT COALESCE(SUM(`size`),0) FROM `file` WHERE package_id=?";
  auto r = s.db().QueryRow(sql, {package_id});
  if (!r.ok()) return r.error();
  if (!r->has_value()) return uint64_t{0};
  return (*r)->UInt64(size_t{0});
}

Result<int64_t> CountPackageFiles(Store& s, std::string_view package_id) {
  return s.db().QueryInt64("SELECT COUNT(*) FROM `file` WHERE package_id=?", {package_id});
}

// Finds some file of the package that has a storage value. The comparison also rejects NULL, and
// no order is given, so callers must not count on which file they get.
Result<File> GetFileHasStorage(Store& s, std::string_view package_id) {
  return internal::ReadOne<File>(s.db(), " WHERE package_id=? and storage!=''", {package_id});
}

Status FilesDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id) {
  // The ids must be collected before the DELETE, since afterwards no row is left to tell which
  // cached files to drop.
  auto ids = internal::IdsForInvalidation(s, tx, FileTable(), " WHERE package_id=?", {package_id});
  auto r = tx.Exec("DELETE FROM `file` WHERE package_id=?", {package_id});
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
  // Placed after the column values to match the statement: for a size update the order is size,
  // size, now, file_id.
  args.emplace_back(now);
  args.emplace_back(file_id);
  auto r = s.db().Exec(sql, args);
  s.Invalidate("file", file_id);
  return r.status();
}
}  // namespace

// Sets size and origin_size to the same number. A size of 0 counts as "no value", so this call
// cannot reset a file to 0; it then merely touches update_at.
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

Result<StorageFile> GetStorageFile(Store& s, int64_t id) {
  return internal::ReadOne<StorageFile>(s.db(), " WHERE id = ? AND deleted_at IS NULL", {static_cast<long long>(id)});
}

// Looks up live rows path by path, so the ids follow the order of paths and ascend within one
// path. A path may yield several ids or none, and a repeated path repeats its ids; the result
// cannot be paired with paths by index.
Result<std::vector<int64_t>> GetStorageFileIDs(Store& s, const std::vector<std::string>& paths) {
  // Checks the whole list first, so an empty path fails the call before a query is sent.
  for (const auto& p : paths)
    if (p.empty()) return Error::Invalid("empty storage file path");
  std::vector<int64_t> ids;
  for (const auto& p : paths) {
    auto rows = s.db().Query("SELECT `id` FROM `storage_file` WHERE `path` = ? AND deleted_at IS NULL ORDER BY `id`",
                      {p});
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) ids.push_back(r.Int64(size_t{0}));
  }
  return ids;
}

Result<int64_t> InsertStorageFile(Store&, db::Executor& ex, const StorageFile& f) {
  // Works on a copy: the caller's record gets neither the times nor the id, which is returned
  // instead.
  StorageFile row = f;
  row.created_at = row.updated_at = Now();
  // The manager's table: only these columns, the others keep their defaults.
  auto r = StorageFile::Schema().Insert(ex, row, {"file_id", "path", "size", "user_id", "created_at", "updated_at"});
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

Result<uint64_t> StorageFilesSoftDelete(Store&, db::Executor& ex, const std::vector<int64_t>& ids) {
  // An IN list with no entries is not valid SQL, so the empty case ends here.
  if (ids.empty()) return uint64_t{0};
  TimePoint now = Now();
  // The two times come first because SET precedes the id list in the statement.
  db::Args args{now, now};
  for (int64_t id : ids) args.emplace_back(static_cast<long long>(id));
  auto r = ex.Exec(
                "UPDATE `storage_file` SET `deleted_at`=?,`updated_at`=? WHERE deleted_at IS NULL AND `id` IN (" +
                    db::Placeholders(static_cast<int>(ids.size())) + ")",
                args);
  if (!r.ok()) return r.error();
  // Rows already deleted are excluded by the condition and keep their first deleted_at, so this
  // counts just the newly deleted ones. It may be lower than ids.size().
  return r->affected_rows;
}

// ---------------------------------------------------------------- manager tables

Result<ServerConfig> GetServerConfig(Store& s) {
  // Always read from the database, never the row cache: the manager and the
  // consoles write server_config and do not drop cached rows, so a cached
  // copy (kept in Redis across restarts) could hide a changed code name or
  // bit-rate ceiling for as long as it is used.
  return internal::ReadOne<ServerConfig>(s.db(), "", {});
}

Result<std::vector<Zone>> GetZones(Store& s) {
  return internal::QueryRecords<Zone>(s.db(), Zone::Schema().table().SelectSql() + " ORDER BY `id`");
}

Result<Zone> GetZone(Store& s, std::string_view id) { return internal::ReadOne<Zone>(s.db(), " WHERE id=?", {id}); }

// Takes the time as an argument so that a caller can test against a moment of its choice. A
// missing company is an error, not "expired".
Result<bool> CheckCompanyIsExpiredAt(Store& s, std::string_view company_id, TimePoint now) {
  auto r = s.db().QueryRow("SELECT `id`,`name`,`expired_at` FROM `company` WHERE id = ?", {company_id});
  if (!r.ok()) return r.error();
  if (!r->has_value()) return Error::Invalid("Company(" + std::string(company_id) + ") not exist!");
  auto expired_at = (*r)->Time("expired_at");
  // Unset (NULL, or the Unix epoch as the manager's stamp 0 of "no expiry",
  // in whatever time zone it was written) never expires: the manager's
  // sign-in rule.
  if (!expired_at || expired_at->time_since_epoch() <= std::chrono::hours(24)) return false;
  // Strict comparison: at the very moment of expired_at the company is still valid.
  return *expired_at < now;
}

Result<bool> CheckCompanyIsExpired(Store& s, std::string_view company_id) {
  return CheckCompanyIsExpiredAt(s, company_id, Now());
}

// Starts from a workspace id and reaches its company through project.company_id. The result is
// empty if either row is missing.
Result<std::vector<CompanyStorageQuota>> GetCompanyStorageQuota(Store& s, std::string_view workspace_id) {
  auto rows = s.db().Query(
                    "SELECT company.id, company.storage_quota FROM `company` INNER JOIN `project` ON "
                    "project.company_id = company.id WHERE project.id = ?",
                    {workspace_id});
  if (!rows.ok()) return rows.error();
  std::vector<CompanyStorageQuota> out;
  for (const auto& r : *rows) out.push_back({r.Str(size_t{0}), r.UInt64(size_t{1})});
  return out;
}

// Sums the sizes of packages not soft-deleted over all projects of the company. Because of the
// inner join and GROUP BY, a company without such packages gives no row at all; treat an empty
// vector as 0 used.
Result<std::vector<CompanyUsedQuota>> GetCompanyUsedQuota(Store& s, std::string_view company_id) {
  auto rows = s.db().Query(
                    "SELECT project.company_id, COALESCE(SUM(package.size),0) FROM `package` INNER JOIN `project` ON "
                    "package.project_id = project.id WHERE package.is_deleted = 0 AND project.company_id = ? "
                    "GROUP BY project.company_id",
                    {company_id});
  if (!rows.ok()) return rows.error();
  std::vector<CompanyUsedQuota> out;
  for (const auto& r : *rows) out.push_back({r.Str(size_t{0}), r.UInt64(size_t{1})});
  return out;
}

// With a company name alone it returns the ids of all its projects, and none is a valid answer.
// With both names it returns exactly one id or an error, so the caller can take the first entry
// unchecked after success.
Result<std::vector<std::string>> GetWorkspaceIDs(Store& s, std::string_view company_name,
                                                 std::string_view workspace_name) {
  if (company_name.empty()) return Error::Invalid("invalid param", 107);
  std::string sql = "SELECT project.id FROM `company` INNER JOIN `project` ON company.id = project.company_id";
  db::Args args{company_name};
  if (workspace_name.empty()) {
    sql += " WHERE company.name=?";
  } else {
    sql += " WHERE company.name = ? and project.name = ?";
    // Added second, as company.name is the first placeholder in either form of the query.
    args.emplace_back(workspace_name);
  }
  auto rows = s.db().Query(sql, args);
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
