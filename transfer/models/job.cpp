/*
 * Stores and queries package jobs, file jobs and tasks, each through its table descriptor or with
 * hand-written SQL. File jobs and tasks can be read by id from the row cache, so their inserts,
 * saves, resets and deletes also drop cached rows; package jobs are read straight from the
 * database and need no such step. A file job holds its segment states twice, as a list and as a
 * "0b..." string, and the string is rebuilt from the list before a write. Functions that take an
 * executor run inside the caller's transaction, while the others use the store's own connection.
 */
#include "transfer/models/job.h"

#include "transfer/models/internal.h"
#include "transfer/models/tables.h"
#include "utils/appkit/appkit.h"

namespace tarni::transfer::models {

const char* OperationLetter(int operation) {
  switch (operation) {
    case kOpUpload: return "u";
    case kOpDownload: return "d";
    default: return "?";
  }
}

// ---------------------------------------------------------------- PackageJob

Status PackageJob::Insert(Store&, db::Executor& ex) {
  // The id and both times are set on the object itself, so the caller can use them after the call.
  if (id.empty()) id = appkit::GetMongoObjectId();
  create_at = update_at = Now();
  return Schema().Insert(ex, *this).status();
}

Status PackageJob::Save(Store& s) {
  update_at = Now();
  // Disable and delete columns are left out, so saving an older copy of the job cannot undo a
  // Disable or SoftDelete made through another copy.
  return Schema()
      .Update(s.db(), *this,
              {"state", "is_read", "start_at", "finish_at", "finished_times", "finish_all_at", "update_at"})
      .status();
}

Status PackageJob::SaveFinish(Store& s) {
  // The new count is this object's value plus one, so two calls count two finishes. The three
  // fields set here are all in the column list that Save writes.
  finish_at = Now();
  state = kPkgJobFinished;
  finished_times += 1;
  return Save(s);
}

Status PackageJob::Disable(Store& s, std::string_view by) { return Disable(s, s.db(), by); }

Status PackageJob::Disable(Store&, db::Executor& ex, std::string_view by) {
  is_disable = true;
  disable_at = Now();
  disable_by = std::string(by);
  update_at = Now();
  // Other fields changed on the object stay unwritten; only the disable columns and update_at
  // reach the row.
  return Schema().Update(ex, *this, {"is_disable", "disable_at", "disable_by", "update_at"}).status();
}

Status PackageJob::SoftDelete(Store& s) {
  is_deleted = true;
  deleted_at = Now();
  update_at = Now();
  return Schema().Update(s.db(), *this, {"is_deleted", "deleted_at", "update_at"}).status();
}

// ---------------------------------------------------------------- FileJob

std::string FileJob::LoadSegsState() {
  // The list is present from here on, even when the bitmap is empty or the call returns an error.
  segs_state.emplace();
  if (segs_state_bitmap.empty()) return {};
  if (segs_state_bitmap.size() < 2 || segs_state_bitmap[0] != '0' || segs_state_bitmap[1] != 'b')
    return kErrInvalidBitmap;
  segs_state->reserve(segs_state_bitmap.size() - 2);
  // Skips the two head characters and turns each later one into its distance from '0': "0b102"
  // gives {1, 0, 2}.
  for (size_t i = 2; i < segs_state_bitmap.size(); ++i) segs_state->push_back(segs_state_bitmap[i] - '0');
  return {};
}

void FileJob::SegsStateToString() {
  // A list that was never loaded and an empty list differ: the first keeps the stored bitmap, the
  // second clears it.
  if (!segs_state) return;
  if (segs_state->empty()) {
    segs_state_bitmap.clear();
    return;
  }
  std::string b = "0b";
  b.reserve(segs_state->size() + 2);
  // One character per state keeps a segment's position equal to its index plus 2, which
  // LoadSegsState relies on. {1, 0, 1} becomes "0b101".
  for (int st : *segs_state) b += static_cast<char>('0' + st);
  segs_state_bitmap = std::move(b);
}

void FileJob::SetSegState(size_t index, int st) {
  // An absent list starts empty and is not filled from the bitmap. Call LoadSegsState first when
  // the job has stored states, or the next rebuild of the bitmap keeps only what was set here.
  if (!segs_state) segs_state.emplace();
  // Grows the list but never shrinks it: setting index 3 on {1} gives {1, 0, 0, st}.
  if (segs_state->size() < index + 1) segs_state->resize(index + 1, 0);
  (*segs_state)[index] = st;
}

void FileJob::MarkTransferDone(const File& file) {
  // One time is used for both ends, so the job shows a transfer of zero length.
  TimePoint now = Now();
  state = kFileJobFinished;
  start_at = now;
  finish_at = now;
  finished_size = file.origin_size;
  finished_times = 1;
  // A file with 3 segments gets the bitmap "0b111". A negative segment count is taken as 0, which
  // leaves an empty list and an empty bitmap.
  segs_state = std::vector<int>(static_cast<size_t>(std::max<int64_t>(file.num_segs, 0)), 1);
  SegsStateToString();
}

Status FileJob::Insert(Store& s, db::Executor& ex) {
  if (id.empty()) id = appkit::GetMongoObjectId();
  // Must come before the row is written, since only the bitmap is a stored form of the segment
  // states.
  SegsStateToString();
  create_at = update_at = Now();
  // The caller may have chosen the id, so anything cached under it is dropped.
  s.Invalidate("file_job", id);
  return Schema().Insert(ex, *this).status();
}

Status FileJob::Save(Store& s) {
  // Carries SetSegState changes into the bitmap column. A job whose list was never loaded keeps
  // the bitmap it was read with.
  SegsStateToString();
  update_at = Now();
  return internal::UpdateAll(s, s.db(), *this);
}

Status InsertFileJobs(Store& s, db::Executor& ex, std::vector<FileJob>& jobs) {
  // All jobs of one call share the same creation and update time.
  TimePoint now = Now();
  for (FileJob& j : jobs) {
    // Ids are written back into `jobs`, so the caller can refer to the new rows afterwards.
    if (j.id.empty()) j.id = appkit::GetMongoObjectId();
    j.SegsStateToString();
    j.create_at = j.update_at = now;
    s.Invalidate("file_job", j.id);
  }
  return FileJob::Schema().InsertMany(ex, jobs, 500);
}

namespace {
// The query ends in LIMIT 1 without an order, so the condition should identify a single row; if
// several match, the database decides which one is returned.
Result<FileJob> OneFileJob(Store& s, const std::string& where, const db::Args& args) {
  return internal::ReadOne<FileJob>(s.db(), where, args);
}
Result<PackageJob> OnePackageJob(Store& s, const std::string& where, const db::Args& args) {
  return internal::ReadOne<PackageJob>(s.db(), where, args);
}
}  // namespace

// Goes to the database directly, because the row cache is keyed by the primary id and not by user
// and file.
Result<FileJob> GetFileJob(Store& s, std::string_view user_id, std::string_view file_id, int operation) {
  return OneFileJob(s, " WHERE user_id=? and file_id=? and operation=?", {user_id, file_id, operation});
}

// The one file-job lookup here that uses the row cache. A new statement that changes `file_job`
// must drop the rows it touches, or this returns old values.
Result<FileJob> GetFileJobById(Store& s, std::string_view id) { return internal::ReadRecordById<FileJob>(s, id); }

// No user is given, so this expects one upload job per file.
Result<FileJob> GetUploadFileJob(Store& s, std::string_view file_id) {
  return OneFileJob(s, " WHERE file_id=? and operation=?", {file_id, kOpUpload});
}

Result<std::vector<FileJob>> GetPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                                int operation) {
  return internal::QueryRecords<FileJob>(
      s.db(), FileJobTable().SelectSql() + " WHERE package_id=? and user_id=? and operation=?",
      {package_id, user_id, operation});
}

Result<int64_t> CountPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id, int operation) {
  return s.db().QueryInt64( "SELECT COUNT(*) FROM `file_job` WHERE package_id=? and user_id=? and operation=?",
                  {package_id, user_id, operation});
}

Result<int64_t> CountUnFinishedPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                               int operation) {
  // Counts idle, transferring, paused and failed jobs alike, as each differs from the finished
  // state.
  return s.db().QueryInt64(
                  "SELECT COUNT(*) FROM `file_job` WHERE package_id=? and user_id=? and operation=? and state!=?",
                  {package_id, user_id, operation, kFileJobFinished});
}

Result<int64_t> CountUnArchivedPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                               int operation) {
  // A job without a file row has NULL in file.type, which equals nothing, so the type test removes
  // it despite the left join.
  return s.db().QueryInt64(
                  "SELECT COUNT(*) FROM `file_job` LEFT JOIN `file` ON file_job.file_id = file.id WHERE "
                  "file_job.package_id=? and file_job.user_id=? and file_job.operation=? and file.type=? and "
                  "file_job.archived=0",
                  {package_id, user_id, operation, kFileTypeRegular});
}

Result<std::vector<FileJobWithFile>> GetFileJobsWithFile(Store& s, std::string_view package_id, int operation) {
  const db::Table& fjt = FileJobTable();
  const db::Table& ft = FileTable();
  // The file job's columns must stay first in the select list, because the rows are split by
  // position below.
  auto rows = s.db().Query(
                    "SELECT " + fjt.ColumnList("fj") + "," + ft.ColumnList("f") +
                        " FROM `file_job` as fj join `file` as f on fj.file_id=f.id WHERE fj.package_id=? and "
                        "fj.operation=?",
                    {package_id, operation});
  if (!rows.ok()) return rows.error();
  // Each joined row holds the file job's columns, then the file's.
  std::vector<FileJobWithFile> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto fj = FileJob::Schema().FromCells(r, 0);
    if (!fj.ok()) return fj.error();
    // The file's cells start right after the file job's. The offset comes from the table's column
    // count, so it follows when a column is added there.
    auto f = File::Schema().FromCells(r, fjt.columns().size());
    // One row that cannot be converted fails the whole call; no partial list is returned.
    if (!f.ok()) return f.error();
    out.push_back({std::move(*fj), std::move(*f)});
  }
  return out;
}

namespace {
// Works on the rows matched by `where`, which is appended to both the id query and the update, so
// it must suit both. The columns finished_times, checked and archived keep their values.
Status ResetFileJobsWhere(Store& s, db::Executor& tx, const std::string& where, const db::Args& where_args) {
  auto ids = internal::IdsForInvalidation(s, tx, FileJobTable(), where, where_args);
  // The time goes first because the placeholder of `update_at` stands before those of the where
  // clause.
  db::Args args{Now()};
  args.insert(args.end(), where_args.begin(), where_args.end());
  auto r = tx.Exec(
                "UPDATE `file_job` SET `start_at`=NULL,`finish_at`=NULL,`state`=0,`finished_size`=0,"
                "`segs_state_bitmap`='',`update_at`=?" +
                    where,
                args);
  // Runs whether or not the update succeeded; an unneeded drop only costs another database read.
  internal::InvalidateAll(s, FileJobTable(), ids);
  return r.status();
}
}  // namespace

Status ResetFileJobs(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                     int operation) {
  return ResetFileJobsWhere(s, tx, " WHERE user_id=? and package_id=? and operation=?",
                            {user_id, package_id, operation});
}

Status ResetFileJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view file_id, int operation) {
  return ResetFileJobsWhere(s, tx, " WHERE user_id=? and file_id=? and operation=?", {user_id, file_id, operation});
}

Status FileJobsDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id) {
  // The ids must be read before the delete, since no row matches afterwards. Reading through `tx`
  // also covers rows written earlier in the same transaction.
  auto ids = internal::IdsForInvalidation(s, tx, FileJobTable(), " WHERE package_id=?", {package_id});
  auto r = tx.Exec("DELETE FROM `file_job` WHERE package_id=?", {package_id});
  internal::InvalidateAll(s, FileJobTable(), ids);
  return r.status();
}

// ---------------------------------------------------------------- package jobs

Result<PackageJob> GetPackageJob(Store& s, std::string_view user_id, std::string_view package_id, int operation) {
  // Soft-deleted jobs are hidden, but disabled ones are still returned, so the caller has to look
  // at is_disable itself.
  return OnePackageJob(s, " WHERE user_id=? and package_id=? and operation=? and is_deleted=0",
                       {user_id, package_id, operation});
}

Result<PackageJob> GetPackageJobUnscoped(Store& s, std::string_view user_id, std::string_view package_id,
                                         int operation) {
  // Also finds soft-deleted jobs, which ResetPackageJob can bring back instead of a second row
  // being inserted.
  return OnePackageJob(s, " WHERE user_id=? and package_id=? and operation=?", {user_id, package_id, operation});
}

Result<PackageJob> GetUploadPackageJob(Store& s, std::string_view package_id) {
  return OnePackageJob(s, " WHERE package_id=? and operation=? and is_deleted=0", {package_id, kOpUpload});
}

Result<PackageJob> GetUploadPackageJobUnscoped(Store& s, std::string_view package_id) {
  return OnePackageJob(s, " WHERE package_id=? and operation=?", {package_id, kOpUpload});
}

Result<std::vector<PackageJob>> GetDownloadPackageJobs(Store& s, std::string_view package_id) {
  return internal::QueryRecords<PackageJob>(
      s.db(), PackageJobTable().SelectSql() + " WHERE package_id=? and operation=? and is_disable=0",
      {package_id, kOpDownload});
}

Result<int64_t> CountUnFinishedDownloadPackageJobs(Store& s, std::string_view package_id) {
  // A NULL is_disable counts as enabled; a plain comparison with 0 would leave such jobs out.
  return s.db().QueryInt64(
                  "SELECT COUNT(*) FROM `package_job` WHERE package_id=? and operation=? and state!=? and "
                  "(is_disable=0 or is_disable is null)",
                  {package_id, kOpDownload, kPkgJobFinished});
}

// Builds the query text from fixed fragments and binds the filter's values as arguments. The
// current time is passed in, so the same filter and time give the same result.
FilterSql BuildPackageJobFilter(const PackageJobFilter& f, TimePoint now) {
  db::Where w;
  // True asks for jobs that are soft-deleted or disabled, false for jobs that are neither. When
  // unset, soft-deleted jobs are not filtered out and the disabled ones are handled near the end.
  if (f.is_deleted.has_value()) {
    if (*f.is_deleted)
      w.And("package_job.is_deleted=? or package_job.is_disable=1", true);
    else
      w.And("package_job.is_deleted=? and (package_job.is_disable=0 or package_job.is_disable is null)", false);
  }
  if (f.operation > 0) w.And("package_job.operation=?", f.operation);
  if (!f.user_id.empty()) w.And("package_job.user_id = ?", f.user_id);
  if (!f.package_id.empty()) w.And("package_job.package_id=?", f.package_id);
  // Matches the text anywhere in the package title; % and _ within it act as wildcards.
  if (!f.title.empty()) w.And("package.title like ?", "%" + f.title + "%");
  if (!f.project_id.empty()) w.And("package.project_id=?", f.project_id);
  if (f.is_downloadable.has_value())
    w.And("(package.is_downloadable=? or package.is_downloadable is null)", *f.is_downloadable);
  // One bound is enough: a missing start becomes a date in year 1 and a missing end becomes `now`.
  // Both bounds are inclusive.
  if (f.beg_time || f.end_time) {
    db::Value beg = f.beg_time ? db::Value(*f.beg_time) : db::Value(db::CivilTime{1, 1, 1, 0, 0, 0, 0});
    db::Value end = f.end_time ? db::Value(*f.end_time) : db::Value(now);
    // With a user the window applies to when the job was created, without one to when the package
    // was. The order by creation time below makes the same choice.
    if (!f.user_id.empty())
      w.And("package_job.create_at >= ? and package_job.create_at <= ?", beg, end);
    else
      w.And("package.create_at >= ? and package.create_at <= ?", beg, end);
  }
  // Order: only a column of package (or the creation time) is accepted.
  std::string order;
  // A leading '-' means descending, so "-created" with a user gives package_job.create_at DESC.
  // Without a user the same input sorts by the package's creation time.
  if (!f.order_by.empty()) {
    std::string field = f.order_by;
    bool desc = false;
    if (field[0] == '-') {
      desc = true;
      field.erase(0, 1);
    }
    if (field == "create" || field == "created") field = "create_at";
    std::string column;
    if (field == "create_at" && !f.user_id.empty()) {
      column = "package_job.create_at";
    } else {
      // The name becomes part of the SQL text and cannot be bound as an argument, so it is used
      // only if it equals a known column. Anything else, including a lone "-", falls back to the
      // default order.
      for (const auto& c : PackageTable().columns())
        if (c.name == field) column = "package." + field;
    }
    if (!column.empty()) order = " ORDER BY " + column + (desc ? " DESC" : " ASC");
  }
  // The states are the digits 0 to 3 chosen by the mask's bits, never input text.
  uint32_t mask = f.job_state_mask & 0xF;
  // A mask of 5 has bits 0 and 2 set and gives "package_job.state IN (0,2)". A mask of 0 adds no
  // condition, and state 100 cannot be selected this way.
  if (mask != 0) {
    std::string cond = "package_job.state IN (";
    bool first = true;
    for (int st = 0; st < 4; ++st)
      if (mask & (1u << st)) {
        if (!first) cond += ',';
        cond += static_cast<char>('0' + st);
        first = false;
      }
    cond += ')';
    w.And(cond);
  }
  // With omit_delete_by, jobs disabled by that user are left out while those disabled by someone
  // else stay. Without it only enabled jobs remain.
  if (!f.is_deleted.has_value()) {
    if (!f.omit_delete_by.empty()) {
      w.And("package.deleted_by!=?", f.omit_delete_by);
      w.And("(package_job.is_disable=0 or package_job.is_disable is null) or (package_job.is_disable=1 and "
            "package_job.disable_by!=?)",
            f.omit_delete_by);
    } else {
      w.And("(package_job.is_disable=0 or package_job.is_disable is null)");
    }
  }
  FilterSql result;
  result.from_where = " FROM `package_job` INNER JOIN `package` ON package_job.package_id = package.id" + w.Sql();
  result.args = w.args();
  // Newest jobs come first unless an accepted column was asked for.
  result.order = order.empty() ? " ORDER BY package_job.create_at DESC" : order;
  return result;
}

Result<std::vector<PackageJob>> GetPackageJobs(Store& s, const PackageJobFilter* filter, Pagination* page) {
  PackageJobFilter empty;
  // A null filter acts as a default one, which leaves out disabled jobs.
  FilterSql q = BuildPackageJobFilter(filter ? *filter : empty, Now());
  if (page) {
    // Uses the same joined tables and conditions as the page query, so the total fits the pages.
    // The order is left out because it does not affect a count.
    auto n = s.db().QueryInt64("SELECT COUNT(*)" + q.from_where, q.args);
    if (!n.ok()) return n.error();
    page->total_num = *n;
  }
  // The job id breaks ties of the order (all jobs of one package share the
  // package's create_at), so that consecutive pages neither repeat nor skip.
  std::string sql =
      "SELECT " + PackageJobTable().ColumnList("package_job") + q.from_where + q.order + ", package_job.id";
  db::Args args = q.args;
  if (page) {
    sql += page->page().Sql();
    // The page clause ends the statement, so its arguments must come after those of the filter.
    page->page().AppendArgs(args);
  }
  return internal::QueryRecords<PackageJob>(s.db(), sql, args);
}

// Puts the user's job back to idle and lifts both deletion and disabling. The columns is_read,
// finished_times and deleted_at are not touched, and the caller does not learn whether a row
// matched.
Status ResetPackageJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                       int operation, bool renew) {
  TimePoint now = Now();
  std::string sql =
      "UPDATE `package_job` SET `is_deleted`=0,`is_disable`=0,`disable_by`='',`disable_at`=NULL,`start_at`=NULL,"
      "`finish_at`=NULL,`finish_all_at`=NULL,`state`=0,`update_at`=?";
  db::Args args{now};
  // Arguments follow the placeholders: with `renew` they are now, now, user, package, operation;
  // without it the second time is absent and create_at keeps its value.
  if (renew) {
    sql += ",`create_at`=?";
    args.emplace_back(now);
  }
  sql += " WHERE user_id=? and package_id=? and operation=?";
  args.emplace_back(user_id);
  args.emplace_back(package_id);
  args.emplace_back(operation);
  (void)s;
  return tx.Exec(sql, args).status();
}

Result<std::vector<PackageJob>> GetPackageJobsOfUsers(Store&, db::Executor& ex, std::string_view package_id,
                                                      int operation, const std::vector<std::string>& user_ids,
                                                      bool for_update) {
  // An empty list would produce "IN ()", which MySQL rejects, so no query is sent.
  if (user_ids.empty()) return std::vector<PackageJob>{};
  std::string sql = PackageJobTable().SelectSql() + " WHERE package_id=? and operation=? and user_id IN (";
  db::Args args{package_id, operation};
  for (size_t i = 0; i < user_ids.size(); ++i) {
    // One placeholder per user: three ids give "IN (?,?,?)", with the arguments after package and
    // operation.
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(user_ids[i]);
  }
  sql += ")";
  if (for_update) sql += " FOR UPDATE";
  return internal::QueryRecords<PackageJob>(ex, sql, args);
}

Status PackageJobsSoftDelete(Store&, db::Executor& tx, std::string_view package_id) {
  TimePoint now = Now();
  // Covers upload and download jobs of every user. Rows that were already soft-deleted match too
  // and get a new deleted_at.
  return tx.Exec("UPDATE `package_job` SET `is_deleted`=1,`deleted_at`=?,`update_at`=? WHERE package_id=?",
              {now, now, package_id})
      .status();
}

Status PackageJobsDelete(Store&, db::Executor& tx, std::string_view package_id) {
  return tx.Exec("DELETE FROM `package_job` WHERE package_id=?", {package_id}).status();
}

Result<std::vector<PackageJob>> GetUploadPackageJobsForExpiresAfterDownload(Store& s, const IdPage* page) {
  std::string sql = "SELECT " + PackageJobTable().ColumnList("pj") +
                    " FROM `package_job` as pj JOIN `package` as p on p.id=pj.package_id WHERE pj.operation=1 and "
                    "pj.is_deleted=0 and pj.state=? and p.expires_after_download!=0";
  db::Args args{kPkgJobFinishedAll};
  // The id must be strictly greater, so passing the last id of one batch continues with the next
  // row and repeats none.
  if (page && !page->after_id.empty()) {
    sql += " and pj.id>?";
    args.emplace_back(page->after_id);
  }
  sql += " ORDER BY pj.id";
  // A limit of 0 or less reads all remaining rows.
  if (page && page->limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(static_cast<long long>(page->limit));
  }
  return internal::QueryRecords<PackageJob>(s.db(), sql, args);
}

Result<PackageJob> CreateRetrievePackageJob(Store& s, std::string_view package_id, std::string_view user_id,
                                            int operation) {
  PackageJob j;
  j.package_id = std::string(package_id);
  j.user_id = std::string(user_id);
  j.operation = operation;
  j.is_read = false;
  j.transmission_type = kTransmissionRetrieve;
  j.state = kPkgJobIdle;
  // Insert sets the id and times on `j`, so the returned job matches what was written.
  if (auto st = j.Insert(s, s.db()); !st.ok()) return st.error();
  return j;
}

// ---------------------------------------------------------------- Task

Status Task::Insert(Store& s, db::Executor& ex) {
  if (id.empty()) id = appkit::GetMongoObjectId();
  create_at = update_at = Now();
  // Same rule as for file jobs: a task id given by the caller may already have a cached row.
  s.Invalidate("task", id);
  return Schema().Insert(ex, *this).status();
}

Status Task::Save(Store& s) {
  update_at = Now();
  // Writes the whole task apart from its key and insert-only columns, so the object must be fully
  // loaded; a partly filled one would overwrite stored values with defaults.
  return internal::UpdateAll(s, s.db(), *this);
}

Result<Task> GetTask(Store& s, std::string_view id) { return internal::ReadRecordById<Task>(s, id); }

namespace {
// Empty strings and an operation of 0 or below add no condition, but the default state class does:
// a default filter selects running tasks, not all of them.
db::Where TaskWhere(const TaskFilter& f) {
  db::Where w;
  if (!f.user_id.empty()) w.And("user_id=?", f.user_id);
  if (!f.file_id.empty()) w.And("file_id=?", f.file_id);
  if (!f.package_id.empty()) w.And("package_id=?", f.package_id);
  if (!f.project_id.empty()) w.And("project_id=?", f.project_id);
  if (!f.zone_id.empty()) w.And("zone_id=?", f.zone_id);
  if (f.operation > 0) w.And("operation=?", f.operation);
  // Created and failed tasks are matched only by a negative class, which adds no state condition.
  if (f.state_class == 0)
    w.And("state=?", kTaskTransferring);
  else if (f.state_class > 0)
    w.And("state=? or state=?", kTaskFinished, kTaskEnded);
  return w;
}
}  // namespace

Result<std::vector<Task>> GetTasks(Store& s, const TaskFilter* filter, Pagination* page) {
  TaskFilter empty;
  // SelectCountedPage sets the total before it reads the page, so a failed read can leave
  // total_num already changed.
  auto rows = internal::SelectCountedPage(s, TaskTable(), TaskWhere(filter ? *filter : empty), page);
  if (!rows.ok()) return rows.error();
  return Task::Schema().FromRows(*rows);
}

Result<std::vector<Task>> GetUnfinishedTasks(Store& s, const IdPage* page) {
  // The default filter binds the transferring state, so the where is not empty and KeysetSql joins
  // its condition with AND. After id "t9" with limit 50, the arguments are 1, "t9", 50.
  db::Where w = TaskWhere(TaskFilter{});
  db::Args args;
  std::string sql = TaskTable().SelectSql() + internal::KeysetSql(w, page, args);
  return internal::QueryRecords<Task>(s.db(), sql, args);
}

Status TasksDeleteByPackageJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                               int operation) {
  // The id query and the delete share one condition and one argument list, so the cached rows
  // dropped are those of the deleted tasks.
  const std::string where = " WHERE user_id=? and package_id=? and operation=?";
  db::Args args{user_id, package_id, operation};
  auto ids = internal::IdsForInvalidation(s, tx, TaskTable(), where, args);
  auto r = tx.Exec("DELETE FROM `task`" + where, args);
  internal::InvalidateAll(s, TaskTable(), ids);
  return r.status();
}

Result<std::vector<Task>> GetRunningTasksOfPackageJob(Store&, db::Executor& ex, std::string_view user_id,
                                                      std::string_view package_id, int operation) {
  // Reading through `ex` lets a transaction see its own earlier changes to these tasks. The rows
  // are not locked.
  return internal::QueryRecords<Task>(
      ex, TaskTable().SelectSql() + " WHERE user_id=? and package_id=? and operation=? and state=?",
      {user_id, package_id, operation, kTaskTransferring});
}

Status TasksDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id) {
  // Collected before the delete for the same reason as in FileJobsDeleteByPackage. If the ids
  // cannot be read, the delete still runs and the cached tasks remain until they lapse.
  auto ids = internal::IdsForInvalidation(s, tx, TaskTable(), " WHERE package_id=?", {package_id});
  auto r = tx.Exec("DELETE FROM `task` WHERE package_id=?", {package_id});
  internal::InvalidateAll(s, TaskTable(), ids);
  return r.status();
}

}  // namespace tarni::transfer::models
