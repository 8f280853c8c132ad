// The three steps of an export (open, process, close) that write one XLSX
// job workbook, its two layouts and the cell formats.
#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>
#include <unistd.h>
#include <thread>

#include <xlsxwriter.h>

#include "admin_common/console/export/export_task.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {

// The server type whose workbooks carry the extra column, compared exactly, case included; any
// other value gets the 16-column form.
constexpr const char* kVelmor = "Velmor";
// Go's zero time (year 1) in Unix seconds: the stored value of a time never set.
constexpr int64_t kUnsetUnix = -62135596800;

// One column of a workbook. Its place in the list is the sole link between a header and the values
// under it. Where a velmor_only column is left out, the columns after it move one place to the
// left.
struct Column {
  const char* header;
  double width;
  bool velmor_only = false;
};

// The order must match the cells ExportPkgJobsProcess lists: five, the transmission type, then
// eleven. A column added, moved or dropped here needs the same change there, or values land under
// the wrong header.
const std::vector<Column> kPackageLayout = {
    {"Package", 10},   {"Username", 10},          {"Company", 10},     {"Workspace", 20},
    {"Transfer", 20},  {"Transmission Type", 15, true}, {"Sender", 10}, {"Recipient", 15},
    {"State", 10},     {"Start", 20},             {"Finish", 20},      {"Duration", 12},
    {"Package ID", 12}, {"Package Size(MB)", 12}, {"Average Speed", 20}, {"Num of Files", 12},
    {"IP Address", 12},
};

// Split five, one and eleven like the package layout, because both kinds of row go through Cells;
// the order follows the cell list in ExportFileJobsProcess.
const std::vector<Column> kFileLayout = {
    {"File", 10},     {"Username", 10},  {"Company", 10},  {"Workspace", 20},
    {"Transfer", 20}, {"Transmission Type", 15, true}, {"Sender", 10}, {"Recipient", 15},
    {"State", 12},    {"Start", 20},     {"Finish", 20},   {"Duration", 12},
    {"File ID", 12},  {"File Size(MB)", 20}, {"Average Speed", 12}, {"Package", 12},
    {"IP Address", 20},
};

// A missing time becomes a large negative number, and callers count on it: ExportTimeText prints
// nothing for it, and a job with a start but no finish gets a negative duration, which
// DurationFormat turns into an empty cell.
int64_t UnixOrUnset(const std::optional<utils::db::TimePoint>& t) {
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : kUnsetUnix;
}

std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string OperationText(int64_t op) { return op == 1 ? "upload" : op == 2 ? "download" : "unknown"; }

std::string TransmissionText(int64_t t) {
  switch (t) {
    case 1: return "Normal";
    case 2: return "Archive";
    case 3: return "Retrieve";
    default: return "N/A";
  }
}

// State 100 reads "finished" in package-job rows, which pass true, and stays empty in file-job
// rows, which pass false.
std::string JobStateText(int64_t s, bool hundred_finished) {
  switch (s) {
    case 0: return "idle";
    case 1: return "transfer";
    case 2: return "finished";
    case 3: return "paused";
    case 100: return hundred_finished ? "finished" : "";
    default: return "";
  }
}

// Each name followed by ",".
std::string CommaEach(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + ",";
  return out;
}

// The integer per cent of (i + 1) / total, as six decimals printed and cut;
// at most 100 (the total is counted before the ids are read, and jobs added
// in between would carry it past).
int64_t ProgressOf(size_t i, int64_t total) {
  if (total <= 0) return 100;
  char buf[64];
  // Rounding to six decimals absorbs floating-point error before the fraction is cut: 29 of 100
  // computes to 28.999999999999996, prints as 29.000000 and gives 29. Row 1 of 3 prints 33.333333
  // and gives 33.
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(i + 1) / static_cast<double>(total) * 100.0);
  return std::min<int64_t>(100, std::strtoll(buf, nullptr, 10));
}

bool IsVelmor(const ServerConfig& sc) { return sc.server_type == kVelmor; }

// The header and the widths of `layout` for the edition.
utils::Status OpenWorkbook(ExportRecord& r, const std::vector<Column>& layout) {
  // The use case has already stored such a record; writing it again gives an export that waited in
  // the queue a fresh lifetime as its run begins.
  if (auto st = r.StateRepo->Add(ExportStateKey(r.ExportTaskId), r.NewState(1, 0)); !st.ok())
    TLOG_WARNING << "[export] " << r.ExportTaskId << ": " << st.error().message;  // the export goes on
  // Rows are written in order, so the constant-memory mode keeps the memory
  // flat; the file goes to a partial name until the close step saves it.
  lxw_workbook_options opt{};
  opt.constant_memory = LXW_TRUE;
  // From here the record owns the workbook, so the error returns below need no clean-up: Discard
  // closes it and removes the partial file.
  r.Xlsx = workbook_new_opt(r.PartName().c_str(), &opt);
  if (r.Xlsx == nullptr) return utils::Error::Internal("cannot make a new workbook", 100);
  ServerConfigRepo configs(r.DB);
  auto sc = configs.GetServerConfig();
  if (!sc.ok()) return sc.error();
  const bool velmor = IsVelmor(*sc);
  r.Ws = workbook_add_worksheet(r.Xlsx, r.Sheet.c_str());
  if (r.Ws == nullptr) return utils::Error::Internal("cannot add the sheet " + r.Sheet, 100);
  worksheet_activate(r.Ws);
  lxw_format* style = workbook_add_format(r.Xlsx);
  // Without a format the header is still written, just unstyled and at default widths.
  if (style != nullptr) {
    format_set_pattern(style, LXW_PATTERN_SOLID);
    format_set_bg_color(style, LXW_COLOR_BLACK);
    format_set_font_color(style, LXW_COLOR_WHITE);
  }
  lxw_col_t col = 0;
  for (const auto& c : layout) {
    // `col` counts written columns, not layout entries, so leaving one out makes no gap: "Sender"
    // lands at index 6 for Velmor and at index 5 otherwise.
    if (c.velmor_only && !velmor) continue;
    worksheet_write_string(r.Ws, 0, col, c.header, style);
    if (style != nullptr) worksheet_set_column(r.Ws, col, col, c.width, nullptr);
    ++col;
  }
  // Rows used so far, the header included. WriteRow counts up first and writes at Row - 1, so the
  // first job goes to index 1.
  r.Row = 1;
  return {};
}

// Has to stay well below kExportStateTtl, or the record could expire while rows are still being
// written.
constexpr auto kProgressRefresh = std::chrono::seconds(5);

// Takes a whole row at once: in constant-memory mode a row is flushed when a later one begins, so
// cells cannot be added to it afterwards.
void WriteRow(ExportRecord& r, const std::vector<std::string>& cells) {
  ++r.Row;
  lxw_col_t col = 0;
  for (const auto& s : cells) {
    // An empty text writes no cell, but the column still advances, so the following values stay
    // under their headers.
    if (!s.empty()) worksheet_write_string(r.Ws, static_cast<lxw_row_t>(r.Row - 1), col, s.c_str(), nullptr);
    ++col;
  }
}

// The state record after a row: stored when its per cent changes (and at
// least every few seconds, which keeps it from expiring), so the poller
// reads the same record as after every row without a Redis write per row.
void WriteProgress(ExportRecord& r, size_t i, int64_t total) {
  const int64_t progress = ProgressOf(i, total);
  const auto now = std::chrono::steady_clock::now();
  // ProgressStored lets the first row through even at 0 per cent, which equals the initial
  // LastProgress. With 1,000 quick rows the record is written at row 1, then at rows 10, 20 and so
  // on.
  if (r.ProgressStored && progress == r.LastProgress && now - r.LastProgressWrite < kProgressRefresh) return;
  // Noted before the store call and whatever its result, so a failing Redis is tried again at the
  // next per cent or after the refresh time, not at every row.
  r.LastProgress = progress;
  r.ProgressStored = true;
  r.LastProgressWrite = now;
  if (auto st = r.StateRepo->Update(ExportStateKey(r.ExportTaskId), r.NewState(1, r.LastProgress)); !st.ok())
    TLOG_WARNING << "[export] " << r.ExportTaskId << ": " << st.error().message;  // the export goes on
}

// Distinct peer addresses in task order and the integer mean of avg_bitrate.
struct TaskSummary {
  std::vector<std::string> ips;
  int64_t avg = 0;
};
TaskSummary Summarise(const Page<Task>& tasks) {
  TaskSummary s;
  // Also keeps the mean below from dividing by zero; the row then shows no address and 0bps.
  if (tasks.items.empty()) return s;
  int64_t sum = 0;
  for (const auto& t : tasks.items) {
    sum += t.avg_bitrate;
    if (std::find(s.ips.begin(), s.ips.end(), t.peer_ip) == s.ips.end()) s.ips.push_back(t.peer_ip);
  }
  // Every task counts, including those whose address is already listed, and the fraction is cut:
  // 100 and 201 give 150.
  s.avg = sum / static_cast<int64_t>(tasks.items.size());
  return s;
}

// Narrows the tasks to one file job by user, package, operation and file. Sorting by creation time
// makes Summarise list the addresses oldest first.
utils::Result<Page<Task>> TasksOf(TaskRepo& tasks, const std::string& user, const std::string& pkg, int64_t op,
                                  const std::string& file) {
  TaskQuery tq;
  tq.user_id = user;
  tq.package_id = pkg;
  tq.operation = op;
  tq.file_id = file;
  tq.base.orders = {"create_at asc"};
  return tasks.Find(&tq);
}

// Cells of the edition: the transmission-type column only for Velmor.
std::vector<std::string> Cells(bool velmor, std::vector<std::string> before, const std::string& transmission,
                               std::vector<std::string> after) {
  // `before` holds the five cells left of the transmission type, so appending here puts it sixth,
  // where both layouts have its header.
  if (velmor) before.push_back(transmission);
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// A cancelled export is wiped and one whose process step did not finish is left unsaved. Otherwise
// the partial file is closed, renamed and only then announced as state 2, so a poller that
// receives the URL finds a complete file behind it.
utils::Status CloseWorkbook(ExportRecord& r, ExportTaskStore& store) {
  const std::string key = ExportStateKey(r.ExportTaskId);
  if (r.Cancel.load()) {
    // The partial file goes before the state record: once a poller sees the
    // export gone, nothing of it is left on disk.
    r.Discard();
    r.StateRepo->Delete(key);
    // Last of the three, so once the store no longer lists the cancelled export, its file and its
    // record have already been dealt with.
    store.Remove(r.ExportTaskId);
    return {};
  }
  // Has_data means that the process step reached its end, not that rows exist: an export without
  // matching jobs is still saved with its header alone.
  if (r.Xlsx == nullptr || !r.Has_data) return {};
  lxw_error e = workbook_close(r.Xlsx);
  // workbook_close frees the workbook on failure too. Clearing the pointer before looking at the
  // result keeps Discard from closing it a second time.
  r.Xlsx = nullptr;
  if (e != LXW_NO_ERROR) {
    ::unlink(r.PartName().c_str());
    return utils::Error::Make(utils::ErrorKind::kIo, std::string("save workbook: ") + lxw_strerror(e), 100);
  }
  // Both names are in the same directory, so the rename swaps the file in as one step and no
  // reader meets a half-written workbook under the final name.
  if (std::rename(r.PartName().c_str(), r.Filename.c_str()) != 0) {
    // Kept before unlink runs, since that call may overwrite errno.
    int err = errno;
    ::unlink(r.PartName().c_str());
    return utils::Error::Make(utils::ErrorKind::kIo, "save workbook " + r.Filename + ": " + std::strerror(err), 100);
  }
  ExportState done = r.NewState(2, 100);
  done.URL = std::string(kReportUrlPrefix) + r.ExportTaskId + ".xlsx";
  // The report is already in place, so a failed state write is logged and the step still succeeds.
  if (auto st = r.StateRepo->Update(key, done); !st.ok())
    TLOG_ERROR << "[export] " << r.ExportTaskId << ": " << st.error().message;
  return {};
}

}  // namespace

// Once a unit is reached, all smaller ones are printed, zeros included: 3600 gives "1h0m0s". For
// 90061 the days are 90061 / 86400 = 1, the remainder 3661 gives 1 hour, and 90061 % 3600 = 61
// gives 1 minute and 1 second.
std::string DurationFormat(int64_t s) {
  if (s < 0) return "";
  char buf[96];
  if (s < 60) std::snprintf(buf, sizeof buf, "%" PRId64 "s", s);
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%" PRId64 "m%" PRId64 "s", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%" PRId64 "h%" PRId64 "m%" PRId64 "s", s / 3600, s % 3600 / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%" PRId64 "d%" PRId64 "h%" PRId64 "m%" PRId64 "s", s / 86400, s % 86400 / 3600,
                  s % 3600 / 60, s % 60);
  return buf;
}

// Binary megabytes without a unit, as the header already names it: 1572864 / 1048576 gives "1.50".
std::string FileSizeFormatForMB(int64_t n) { return TwoDecimals(static_cast<double>(n) / 1048576.0); }

// The unit is chosen from the raw number, before rounding, so 1048575 gives "1024.00Kbps" and not
// "1.00Mbps". Negative values and those from 2^40 up are printed unscaled.
std::string SpeedFormat(int64_t n) {
  constexpr int64_t k = 1024, m = k << 10, g = m << 10, t = g << 10;
  if (n < k || n >= t) return std::to_string(n) + "bps";
  if (n < m) return TwoDecimals(static_cast<double>(n) / k) + "Kbps";
  if (n < g) return TwoDecimals(static_cast<double>(n) / m) + "Mbps";
  return TwoDecimals(static_cast<double>(n) / g) + "Gbps";
}

std::string FileFizeFormat(int64_t n) {
  constexpr int64_t k = 1024, m = k << 10, g = m << 10, t = g << 10;
  if (n < k) return std::to_string(n) + "B";
  if (n < m) return TwoDecimals(static_cast<double>(n) / k) + "KB";
  if (n < g) return TwoDecimals(static_cast<double>(n) / m) + "MB";
  // Has to come before the GB return, which would otherwise take these values; 2^40 prints as
  // "1099511627776B".
  if (n >= t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02" PRId64 "B", n);
    return buf;
  }
  return TwoDecimals(static_cast<double>(n) / g) + "GB";
}

std::string ExportTimeText(const std::optional<utils::db::TimePoint>& t, int64_t offset) {
  int64_t secs = UnixOrUnset(t);
  // Tested before the shift, so an offset can neither turn an unset time into a date nor blank a
  // time shortly after the epoch.
  if (secs <= 0) return "";
  time_t shifted = static_cast<time_t>(secs + offset);
  std::tm tm{};
  // gmtime_r keeps the server's own time zone out, leaving `offset` as the whole shift: 1688547787
  // with 28800 gives "2023-7-5 17:03:07".
  gmtime_r(&shifted, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%d-%d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

utils::Status ExportPkgJobsOpen(ExportRecord& r) { return OpenWorkbook(r, kPackageLayout); }
utils::Status ExportFileJobsOpen(ExportRecord& r) { return OpenWorkbook(r, kFileLayout); }
utils::Status ExportPkgJobsClose(ExportRecord& r, ExportTaskStore& store) { return CloseWorkbook(r, store); }
utils::Status ExportFileJobsClose(ExportRecord& r, ExportTaskStore& store) { return CloseWorkbook(r, store); }

namespace {
// The repositories the process steps read, on the export's database handle.
struct StepRepos {
  explicit StepRepos(const std::shared_ptr<utils::db::Database>& db)
      : pkg_jobs(db), file_jobs(db), packages(db), workspaces(db), tasks(db), users(db), files(db), configs(db) {}
  PackageJobRepo pkg_jobs;
  FileJobRepo file_jobs;
  PackageRepo packages;
  WorkspaceRepo workspaces;
  TaskRepo tasks;
  UserRepo users;
  FileRepo files;
  ServerConfigRepo configs;
};
}  // namespace

namespace {

// Jobs per page of a package-job export: each page is read with one
// statement per table (jobs, packages, workspaces, tasks, the packages'
// jobs, users), not with several round trips per row.
constexpr size_t kExportPageJobs = 500;

// Ids in first-seen order without repeats.
void AddOnce(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& id) {
  // The set answers whether an id was seen and the vector keeps the order, so an id shared by many
  // jobs is asked for once per page.
  if (seen.insert(id).second) out.push_back(id);
}

}  // namespace

// Each page is read in dependent steps: jobs give the package ids, packages the workspace ids, and
// jobs and splits the user ids. A failing read ends the export, whereas a row missing from a
// result costs one line or one cell. Rows are then put together from these results without further
// queries.
utils::Status ExportPkgJobsProcess(ExportRecord& r, const JobQuery& q, int64_t timeoffset) {
  StepRepos repos(r.DB);
  // The total and the ids in the list's order first; the jobs themselves
  // are read a page at a time, so only one page is held at once.
  auto found = repos.pkg_jobs.FindIDs(q);
  if (!found.ok()) return found.error();
  const int64_t total = found->total;
  std::printf("\n\nExportPkgJobsProcess total = %" PRId64 "\n\n", total);
  std::fflush(stdout);
  auto sc = repos.configs.GetServerConfig();
  if (!sc.ok()) return sc.error();
  const bool velmor = IsVelmor(*sc);
  const std::vector<std::string>& all = found->ids;
  // With 1,234 ids the pages start at 0, 500 and 1000, and std::min cuts the last one to 234.
  // Cancel is tested here as well because the break in the row loop leaves just that loop.
  for (size_t at = 0; at < all.size() && !r.Cancel.load(); at += kExportPageJobs) {
    const std::vector<std::string> page(all.begin() + static_cast<std::ptrdiff_t>(at),
                                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kExportPageJobs)));
    auto jobs = repos.pkg_jobs.GetByIDs(page);
    if (!jobs.ok()) return jobs.error();
    std::vector<std::string> pkg_ids;
    std::set<std::string> seen;
    for (const auto& id : page)
      if (auto j = jobs->find(id); j != jobs->end()) AddOnce(pkg_ids, seen, j->second.package_id);
    auto pkgs = repos.packages.GetByIDs(pkg_ids);
    if (!pkgs.ok()) return pkgs.error();
    std::vector<std::string> ws_ids;
    seen.clear();
    for (const auto& [id, p] : *pkgs) AddOnce(ws_ids, seen, p.project_id);
    auto workspaces = repos.workspaces.GetByIDs(ws_ids);
    if (!workspaces.ok()) return workspaces.error();
    auto tasks = repos.tasks.FindByPackages(pkg_ids);
    if (!tasks.ok()) return tasks.error();
    // A job's tasks: its user's, on its package, of its operation, oldest first.
    std::map<std::tuple<std::string, std::string, int64_t>, Page<Task>> job_tasks;
    // Groups the page's tasks by the same three values a job is looked up with below. Within a
    // group they keep the order in which the query returned them.
    for (auto& t : *tasks) job_tasks[{t.user_id, t.package_id, t.operation}].items.push_back(std::move(t));
    auto splits = repos.pkg_jobs.GetByPackages(pkg_ids);
    if (!splits.ok()) return splits.error();
    // Gathers every user the page can name: the owners of its jobs, the uploaders of its packages
    // and the users of the packages' other jobs, who need not be in the exported list.
    std::vector<std::string> user_ids;
    seen.clear();
    for (const auto& [id, j] : *jobs) AddOnce(user_ids, seen, j.user_id);
    for (const auto& [id, split] : *splits) {
      if (split.upload) AddOnce(user_ids, seen, split.upload->user_id);
      for (const auto& j : split.jobs) AddOnce(user_ids, seen, j.user_id);
    }
    auto users = repos.users.ReadByIDs(user_ids);
    if (!users.ok()) return users.error();
    // The pointer leads into this page's `users` and must not outlive it; null means the user has
    // no row, and the cell stays empty.
    auto name_of = [&](const std::string& id) -> const User* {
      auto it = users->find(id);
      return it == users->end() ? nullptr : &it->second;
    };
    for (size_t k = 0; k < page.size(); ++k) {
      if (r.Cancel.load()) break;
      // Position in the whole list, not in the page: the first job of the second page has i = 500
      // and counts as the 501st towards the per cent.
      const size_t i = at + k;
      auto jit = jobs->find(page[k]);
      if (jit == jobs->end()) continue;  // deleted since the list was read
      const PackageJob& job = jit->second;
      auto pit = pkgs->find(job.package_id);
      // Title, size and file count come from the package, so without it the whole row is left out;
      // a missing workspace merely leaves its name empty.
      if (pit == pkgs->end()) {
        TLOG_ERROR << "[export] package " << job.package_id << ": not found";
        continue;
      }
      const Package& pkg = pit->second;
      std::string ws_name;
      if (auto ws = workspaces->find(pkg.project_id); ws != workspaces->end()) ws_name = ws->second.name;
      else TLOG_ERROR << "[export] workspace " << pkg.project_id << ": not found";
      static const Page<Task> kNoTasks;
      // A job without tasks is normal here and gets the shared empty page, hence 0bps and no
      // addresses.
      auto tit = job_tasks.find({job.user_id, job.package_id, job.operation});
      TaskSummary ts = Summarise(tit == job_tasks.end() ? kNoTasks : tit->second);
      std::string user_name, company;
      if (const User* u = name_of(job.user_id)) {
        user_name = u->user_name;
        company = u->company;
      }
      const JobSplit<PackageJob>& split = (*splits)[job.package_id];
      std::string sender;
      if (split.upload)
        if (const User* u = name_of(split.upload->user_id)) sender = u->user_name;
      std::vector<std::string> recipients;
      // Recipients follow the order of the package's other jobs; users without a row are passed
      // over, so no bare comma appears for them.
      for (const auto& j : split.jobs)
        if (const User* u = name_of(j.user_id)) recipients.push_back(u->user_name);
      const int64_t dur = UnixOrUnset(job.finish_at.t) - UnixOrUnset(job.start_at.t);
      WriteRow(r, Cells(velmor, {pkg.title, user_name, company, ws_name, OperationText(job.operation)},
                        TransmissionText(job.transmission_type),
                        {sender, CommaEach(recipients), JobStateText(job.state, true),
                         ExportTimeText(job.start_at.t, timeoffset), ExportTimeText(job.finish_at.t, timeoffset),
                         DurationFormat(dur), job.package_id, FileSizeFormatForMB(pkg.size), SpeedFormat(ts.avg),
                         std::to_string(pkg.num_files_file), CommaEach(ts.ips)}));
      WriteProgress(r, i, total);
    }
  }
  // Reached with no rows and after a cancellation too; the close step looks at Cancel first, so a
  // cancelled export is not saved.
  r.Has_data = true;
  return {};
}

namespace {
// What the rows of one package have in common, kept for the whole run so that its package and job
// queries are not repeated for each file.
struct PkgItem {
  Package pkg;
  std::optional<FileJob> Sender;
  std::vector<FileJob> Receivers;
};
}  // namespace

// Unlike the package export, this one takes the full job list from a single query and then looks
// up tasks, users, file and workspace row by row. Failures in the loop are confined to their row:
// without tasks, package or split it is skipped, without the other lookups its cells stay empty.
utils::Status ExportFileJobsProcess(ExportRecord& r, const JobQuery& q, int64_t timeoffset) {
  StepRepos repos(r.DB);
  // A requested workspace that cannot be read fails the export with that error instead of
  // producing a workbook with no rows.
  if (!q.workspace_id.empty()) {
    auto ws = repos.workspaces.GetByID(q.workspace_id);
    if (!ws.ok()) return ws.error();
  }
  auto found = repos.file_jobs.Find(&q);
  if (!found.ok()) return found.error();
  const int64_t total = found->total;
  auto sc = repos.configs.GetServerConfig();
  if (!sc.ok()) return sc.error();
  const bool velmor = IsVelmor(*sc);
  std::map<std::string, PkgItem> items;
  auto name_of = [&](const std::string& id) -> std::string {
    auto u = repos.users.GetByID(id);
    if (u.ok()) return u->user_name;
    // A user who no longer exists is expected and yields an empty name without a log line; other
    // errors are logged but do not stop the row.
    if (!IsNotFound(u.error())) TLOG_ERROR << "[export] user " << id << ": " << u.error().message;
    return "";
  };
  for (size_t i = 0; i < found->items.size(); ++i) {
    if (r.Cancel.load()) break;
    const FileJob& job = found->items[i];
    auto tl = TasksOf(repos.tasks, job.user_id, job.package_id, job.operation, job.file_id);
    if (!tl.ok()) {
      TLOG_ERROR << "[export] tasks of file job " << job.id << ": " << tl.error().message;
      continue;
    }
    TaskSummary ts = Summarise(*tl);
    auto it = items.find(job.package_id);
    if (it == items.end()) {
      auto p = repos.packages.GetByID(job.package_id);
      // Nothing is cached on this path, so the next file job of the same package asks again.
      if (!p.ok()) {
        TLOG_ERROR << "[export] package " << job.package_id << ": " << p.error().message;
        continue;
      }
      auto split = repos.pkg_jobs.GetByPackage(job.package_id, std::nullopt);
      if (!split.ok()) {
        TLOG_ERROR << "[export] jobs of package " << job.package_id << ": " << split.error().message;
        continue;
      }
      PkgItem item{*p, {}, {}};
      // The package's upload job and its other jobs, as file-job rows keep them.
      auto as_file_job = [](const PackageJob& pj) {
        // Only these three fields are filled in; the rows below use the user id alone, to look up
        // names.
        FileJob f;
        f.user_id = pj.user_id;
        f.package_id = pj.package_id;
        f.operation = pj.operation;
        return f;
      };
      if (split->upload) item.Sender = as_file_job(*split->upload);
      for (const auto& j : split->jobs) item.Receivers.push_back(as_file_job(j));
      it = items.emplace(job.package_id, std::move(item)).first;
    }
    const PkgItem& item = it->second;
    std::string sender = item.Sender ? name_of(item.Sender->user_id) : "";
    std::vector<std::string> recipients;
    for (const auto& rj : item.Receivers) {
      auto u = repos.users.GetByID(rj.user_id);
      if (u.ok()) recipients.push_back(u->user_name);
    }
    std::string user_name, company;
    if (auto u = repos.users.GetByID(job.user_id); u.ok()) {
      user_name = u->user_name;
      company = u->company;
    }
    std::string file_name, ws_name;
    // Stays 0 when the file cannot be read, so the size cell then shows "0.00" while the file and
    // workspace names are empty.
    int64_t file_size = 0;
    if (auto f = repos.files.GetByID(job.file_id); f.ok()) {
      file_name = f->name;
      file_size = f->size;
      if (auto ws = repos.workspaces.GetByID(f->project_id); ws.ok()) ws_name = ws->name;
      else TLOG_ERROR << "[export] workspace " << f->project_id << ": " << ws.error().message;
    } else {
      TLOG_ERROR << "[export] file " << job.file_id << ": " << f.error().message;
    }
    const int64_t dur = UnixOrUnset(job.finish_at) - UnixOrUnset(job.start_at);
    std::vector<std::string> cells =
        Cells(velmor, {file_name, user_name, company, ws_name, OperationText(job.operation)},
              TransmissionText(job.transmission_type),
              {sender, CommaEach(recipients), JobStateText(job.state, false), ExportTimeText(job.start_at, timeoffset),
               ExportTimeText(job.finish_at, timeoffset), DurationFormat(dur), job.file_id,
               FileSizeFormatForMB(file_size), SpeedFormat(ts.avg), item.pkg.title, CommaEach(ts.ips)});
    TLOG_DEBUG << "filesize = " << FileFizeFormat(file_size);
    TLOG_DEBUG << "avgSpeed = " << SpeedFormat(ts.avg);
    WriteRow(r, cells);
    WriteProgress(r, i, total);
    // Sits at the end of the loop, so skipped jobs do not pause; 1,000 written rows spend at least
    // 5 seconds here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.Has_data = true;
  return {};
}

}  // namespace tarni::admin::console
