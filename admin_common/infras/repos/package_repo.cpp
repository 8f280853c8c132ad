// Read access to the transfer service's packages, files and their jobs.
// Nothing here writes: deletions go through the transfer service.
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

namespace {

const std::vector<std::string>& PackageColumns() {
  static const std::vector<std::string> c{"id",         "project_id",  "title",        "notes",          "num_files",
                                          "num_files_file", "num_files_dir", "num_files_dir_blank", "size", "origin_size",
                                          "expires",    "expires_after_download", "is_closed", "is_broken", "is_deleted",
                                          "is_downloadable", "downloadable_at", "deleted_by", "deleted_at", "create_at",
                                          "update_at"};
  return c;
}

const std::vector<std::string>& FileColumns() {
  static const std::vector<std::string> c{"id",   "package_id",  "project_id", "name",      "path",       "type",
                                          "size", "mode",        "path_abs",   "composition", "origin_size", "num_segs",
                                          "seg_avg_size", "storage", "storage_mode", "encryption_type",
                                          "encryption_block_size", "digest_method", "digest", "create_at", "update_at"};
  return c;
}

const std::vector<std::string>& JobColumns() {
  static const std::vector<std::string> c{"id",       "user_id",   "operation", "state",          "start_at",
                                          "finish_at", "finished_times", "create_at", "update_at", "transmission_type"};
  return c;
}

// The jobs read for one package or file, split into its upload job and the
// other jobs by the operation asked for.
template <class J>
Result<JobSplit<J>> SplitJobs(db::Executor& ex, const db::Fields<J>& f, const char* key_col, const std::string& id,
                              std::optional<int64_t> operation) {
  std::string sql = f.table().SelectSql() + " WHERE " + key_col + "=?";
  db::Args args{id};
  if (operation) {
    sql += " AND operation=?";
    args.emplace_back(*operation);
  }
  auto rows = ex.Query(sql, args);
  if (!rows.ok()) return rows.error();
  auto jobs = f.FromRows(*rows);
  if (!jobs.ok()) return jobs.error();
  JobSplit<J> out;
  if (operation) {
    if (*operation == 1) {
      if (jobs->empty()) return ErrNotFound();
      out.upload = std::move(jobs->front());
    } else if (*operation == 2) {
      out.jobs = std::move(*jobs);
    }
    return out;
  }
  for (auto& j : *jobs) {
    if (j.operation == 1) {
      out.upload = std::move(j);  // the last one read when there are several
    } else {
      out.jobs.push_back(std::move(j));
    }
  }
  return out;
}

// The rows of `f`'s table whose `key_col` is one of `keys`, by that key.
template <class R, class KeyOf>
Result<std::map<std::string, R>> RowsByKeys(db::Executor& ex, const db::Fields<R>& f, const char* key_col,
                                            const std::vector<std::string>& keys, KeyOf key_of) {
  std::map<std::string, R> out;
  auto rows = QueryByKeys(ex, f.table().SelectSql() + " WHERE " + key_col, keys);
  if (!rows.ok()) return rows.error();
  auto items = f.FromRows(*rows);
  if (!items.ok()) return items.error();
  for (auto& r : *items) {
    std::string k = key_of(r);
    out.emplace(std::move(k), std::move(r));
  }
  return out;
}

// Keeps the rows of `table` on which the user holds a job (of the operation
// when one is given). A condition, not a join: a user with an upload and a
// download job on one row still sees that row once, and the total counts it
// once.
void AndUserHasJob(db::Where& w, const char* table, const char* job_table, const char* key_col,
                   const std::string& user_id, const std::optional<int64_t>& operation) {
  std::string cond = std::string("EXISTS (SELECT 1 FROM ") + job_table + " WHERE " + job_table + "." + key_col + "=" +
                     table + ".id AND " + job_table + ".user_id=?";
  if (operation) {
    w.And(cond + " AND " + job_table + ".operation=?)", user_id, *operation);
  } else {
    w.And(cond + ")", user_id);
  }
}

}  // namespace

const OrderRule& PackageOrderRule() {
  static const OrderRule r{PackageColumns(), "package.title", "package.", "title", "package.id"};
  return r;
}

const OrderRule& FileOrderRule() {
  static const OrderRule r{FileColumns(), "file.name", "file.", "name", "file.id"};
  return r;
}

const OrderRule& PackageJobOrderRule() {
  static const OrderRule r{JobColumns(), "package.title", "package_job.", "name", "package_job.id"};
  return r;
}

const OrderRule& FileJobOrderRule() {
  static const OrderRule r{JobColumns(), "file.name", "file_job.", "name", "file_job.id"};
  return r;
}

// ------------------------------------------------------------------ packages

Result<Page<Package>> PackageRepo::Find(const PackageQuery* q) {
  const auto& f = Package::Schema();
  const std::string cols = f.table().ColumnList("package");
  if (q == nullptr) return ToPage<Package>(RunOrderedList(*db_, cols, " FROM package", {}, nullptr, ""));
  // Inner joins: a package whose workspace or company row is missing is not listed.
  const std::string from =
      " FROM package JOIN project ON package.project_id=project.id JOIN company ON project.company_id=company.id";
  // The page's keys are read with the package table first, so that its index
  // on the order key serves the ORDER BY and the read stops at the page's end
  // (the planner would otherwise start from the few workspaces and sort every
  // matching package in a temporary table).
  const std::string key_from =
      " FROM package STRAIGHT_JOIN project ON package.project_id=project.id STRAIGHT_JOIN company ON "
      "project.company_id=company.id";
  db::Where w;
  if (q->is_deleted) w.And("package.is_deleted=?", *q->is_deleted);
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("package.id LIKE ? OR package.title LIKE ? OR project.name LIKE ? OR company.name LIKE ?", p, p, p, p);
  }
  if (!q->workspace_id.empty()) w.And("package.project_id=?", q->workspace_id);
  if (!q->user_id.empty()) AndUserHasJob(w, "package", "package_job", "package_id", q->user_id, q->operation);
  if (!q->company_id.empty()) w.And("project.company_id=?", q->company_id);
  static const std::vector<SpecialKey> special{{"-create_at", "package.create_at DESC"},
                                               {"", "package.create_at DESC"},
                                               {"create_at", "package.create_at ASC"}};
  std::string terms = WithTie(PackageOrderRule(), q->base.orders.empty()
                                                    ? "package.create_at ASC"
                                                    : OrderTermsSkipping(PackageOrderRule(), q->base.orders, special));
  return ToPage<Package>(
      RunKeyPagedList(*db_, "package", cols, from + w.Sql(), key_from + w.Sql(), w.args(), &q->base, OrderBy(terms)));
}

Result<Package> PackageRepo::GetByID(const std::string& id) {
  return FirstRow(*db_, Package::Schema(), "id=?", {id});
}

Result<std::map<std::string, Package>> PackageRepo::GetByIDs(const std::vector<std::string>& ids) {
  return RowsByKeys(*db_, Package::Schema(), "id", ids, [](const Package& p) { return p.id; });
}

// ------------------------------------------------------------------ files

Result<Page<File>> FileRepo::Find(const FileQuery* q) {
  const auto& f = File::Schema();
  const std::string cols = f.table().ColumnList("file");
  if (q == nullptr) return ToPage<File>(RunOrderedList(*db_, cols, " FROM file", {}, nullptr, ""));
  const std::string from = " FROM file";
  db::Where w;
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("file.id LIKE ? OR file.name LIKE ?", p, p);
  }
  if (!q->package_id.empty()) w.And("file.package_id=?", q->package_id);
  if (!q->user_id.empty()) AndUserHasJob(w, "file", "file_job", "file_id", q->user_id, q->operation);
  return ToPage<File>(RunOrderedList(*db_, cols, from + w.Sql(), w.args(), &q->base,
                                     OrderBy(WithTie(FileOrderRule(), OrderTermsSkipping(FileOrderRule(), q->base.orders)))));
}

Result<File> FileRepo::GetByID(const std::string& id) {
  return ReadThrough<File>(FileKey(id), [&]() { return FirstRow(*db_, File::Schema(), "id=?", {id}); });
}

Result<int64_t> FileRepo::GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& ws_ids) {
  std::string sql = "SELECT IFNULL(SUM(storage_file.size),0) FROM storage_file";
  db::Args args(ws_ids.begin(), ws_ids.end());
  if (!ws_ids.empty())
    sql += " INNER JOIN file on file.id = storage_file.file_id WHERE file.project_id in (" +
           db::Placeholders(static_cast<int>(ws_ids.size())) + ")";
  auto n = db_->QueryInt64(sql, args);
  if (!n.ok()) return n.error();
  return n;
}

// ------------------------------------------------------------------ jobs

namespace {

// The tables a job list reads. Only the job table is read unless a filter or
// the name key needs another: the package (or file) of each job is joined
// for the workspace filter, the name key and the company filter, so the
// unfiltered page and its count are one range of the job table's start_at
// key. Package and file rows are deleted together with their jobs, so the
// join would leave out no job the system wrote.
struct JobTables {
  const char* table;
  const char* window;
  const char* ws_join;  // joined for the workspace filter, the name key and the company joins
  const char* ws_cond;
  const char* users_col;
  const char* company_joins;
  bool company_needs_ws_join;  // the company joins reach the project through ws_join's table
  int company_args;
  const char* company_cond;
};

const JobTables kPackageJobs{"package_job",
                             "package_job.start_at between ? and ?",
                             " JOIN package ON package_job.package_id=package.id",
                             "package.project_id=?",
                             "package_job.user_id",
                             " JOIN user on package_job.user_id=user.user_id JOIN project on package.project_id=project.id",
                             true,
                             2,
                             "user.company_id=? OR project.company_id=?"};
const JobTables kFileJobs{"file_job",
                          "file_job.start_at between ? and ?",
                          " JOIN file ON file_job.file_id=file.id",
                          "file.project_id=?",
                          "file_job.user_id",
                          " JOIN user on file_job.user_id=user.user_id JOIN package on file_job.package_id=package.id JOIN "
                          "project on package.project_id=project.id",
                          false,
                          1,
                          "project.company_id=?"};

// The statement parts of one job list: FROM and WHERE with their values,
// and the order.
struct JobListSql {
  std::string from_where;
  db::Args args;
  std::string order_by;
};

JobListSql BuildJobList(const JobTables& t, const OrderRule& rule, const JobQuery& q) {
  // The name key (package title, file name) needs the package or file table.
  const bool name_key = std::any_of(q.base.orders.begin(), q.base.orders.end(),
                                    [](const std::string& k) { return k.find("name") != std::string::npos; });
  const bool ws_join = !q.workspace_id.empty() || name_key || (!q.company_id.empty() && t.company_needs_ws_join);
  std::string from = std::string(" FROM ") + t.table + (ws_join ? t.ws_join : "");
  db::Where w;
  // A job that never started is never listed.
  w.And(t.window, q.base.beg.value_or(TimePoint{}), q.base.end.value_or(db::Now()));
  if (!q.workspace_id.empty()) w.And(t.ws_cond, q.workspace_id);
  JobListSql out;
  db::Args user_args;
  if (!q.user_ids.empty()) w.And(InKeys(t.users_col, q.user_ids, user_args));
  out.args = w.args();
  out.args.insert(out.args.end(), user_args.begin(), user_args.end());
  db::Where rest;
  if (q.operation) rest.And(std::string(t.table) + ".operation=?", *q.operation);
  if (q.transmission_type != 0) rest.And(std::string(t.table) + ".transmission_type=?", q.transmission_type);
  if (!q.company_id.empty()) {
    from += t.company_joins;
    if (t.company_args == 2) {
      rest.And(t.company_cond, q.company_id, q.company_id);
    } else {
      rest.And(t.company_cond, q.company_id);
    }
  }
  std::string where = w.Sql();
  if (!rest.empty()) {
    where += " AND " + rest.Sql().substr(std::string(" WHERE ").size());
    out.args.insert(out.args.end(), rest.args().begin(), rest.args().end());
  }
  out.from_where = from + where;
  // Without a key the jobs come in the order of their ids, the order of the
  // job table's own scan that the list has always given; a page is then
  // read along the primary key and stops at its end.
  std::string terms = WithTie(rule, OrderTermsSkipping(rule, q.base.orders));
  if (terms.empty()) terms = rule.tie;
  out.order_by = OrderBy(terms);
  return out;
}

template <class J>
Result<Page<J>> FindJobs(db::Executor& ex, const db::Fields<J>& f, const JobTables& t, const OrderRule& rule,
                         const JobQuery* q) {
  const std::string cols = f.table().ColumnList(t.table);
  if (q == nullptr) return ToPage<J>(RunOrderedList(ex, cols, std::string(" FROM ") + t.table, {}, nullptr, ""));
  JobListSql sql = BuildJobList(t, rule, *q);
  return ToPage<J>(RunOrderedList(ex, cols, sql.from_where, sql.args, &q->base, sql.order_by));
}

}  // namespace

Result<Page<PackageJob>> PackageJobRepo::Find(const PackageJobQuery* q) {
  return FindJobs(*db_, PackageJob::Schema(), kPackageJobs, PackageJobOrderRule(), q);
}

Result<JobIds> PackageJobRepo::FindIDs(const JobQuery& q) {
  JobListSql sql = BuildJobList(kPackageJobs, PackageJobOrderRule(), q);
  JobIds out;
  auto total = db_->QueryInt64("SELECT COUNT(*)" + sql.from_where, sql.args);
  if (!total.ok()) return total.error();
  out.total = *total;
  std::string ids_sql = "SELECT package_job.id" + sql.from_where + sql.order_by;
  db::Args args = sql.args;
  AppendPage(ids_sql, args, &q.base);  // a query's own page, as Find reads it
  auto rows = db_->Query(ids_sql, args);
  if (!rows.ok()) return rows.error();
  out.ids.reserve(rows->size());
  for (const db::Row& r : *rows) out.ids.push_back(r.Str(0));
  return out;
}

Result<std::map<std::string, PackageJob>> PackageJobRepo::GetByIDs(const std::vector<std::string>& ids) {
  return RowsByKeys(*db_, PackageJob::Schema(), "id", ids, [](const PackageJob& j) { return j.id; });
}

Result<std::map<std::string, JobSplit<PackageJob>>> PackageJobRepo::GetByPackages(
    const std::vector<std::string>& package_ids) {
  std::map<std::string, JobSplit<PackageJob>> out;
  if (package_ids.empty()) return out;
  const auto& f = PackageJob::Schema();
  // The order of the package's unique key, as one package's read gives it
  // (a package's jobs are all in one chunk's rows).
  auto rows = QueryByKeys(*db_, f.table().SelectSql() + " WHERE package_id", package_ids,
                          " ORDER BY package_id, operation, user_id");
  if (!rows.ok()) return rows.error();
  auto jobs = f.FromRows(*rows);
  if (!jobs.ok()) return jobs.error();
  for (const std::string& id : package_ids) out[id];
  for (auto& j : *jobs) {
    JobSplit<PackageJob>& split = out[j.package_id];
    if (j.operation == 1) split.upload = std::move(j);
    else split.jobs.push_back(std::move(j));
  }
  return out;
}

Result<PackageJob> PackageJobRepo::Get(const std::string& user_id, const std::string& package_id, int64_t operation) {
  // A deleted job is not found here (the lists still return it).
  return FirstRow(*db_, PackageJob::Schema(), "user_id=? and package_id=? and operation=? and deleted_at IS NULL",
                  {user_id, package_id, operation});
}

Result<JobSplit<PackageJob>> PackageJobRepo::GetByPackage(const std::string& package_id, std::optional<int64_t> operation) {
  return SplitJobs(*db_, PackageJob::Schema(), "package_id", package_id, operation);
}

Result<Page<FileJob>> FileJobRepo::Find(const FileJobQuery* q) {
  return FindJobs(*db_, FileJob::Schema(), kFileJobs, FileJobOrderRule(), q);
}

Result<FileJob> FileJobRepo::Get(const std::string& user_id, const std::string& file_id, int64_t operation) {
  return FirstRow(*db_, FileJob::Schema(), "user_id=? and file_id=? and operation=?", {user_id, file_id, operation});
}

Result<JobSplit<FileJob>> FileJobRepo::GetByFile(const std::string& file_id, std::optional<int64_t> operation) {
  return SplitJobs(*db_, FileJob::Schema(), "file_id", file_id, operation);
}

}  // namespace tarni::admin
