// The package-job and file-job queries.
#include "admin_common/console/data_views.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "admin_common/console/data_view_parts.h"

namespace tarni::admin::console {

using namespace data_views;  // the pieces the data views share

namespace {

// "strconv.ParseInt"-style parse of decimal Unix seconds.
std::optional<int64_t> ParseSeconds(const std::string& text, std::string* error) {
  // Cleared because strtoll reports overflow through errno and leaves it alone on success.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // Trailing characters make the text invalid, so "17x" is refused. A leading plus sign passes
  // here, unlike in GetPagination.
  if (text.empty() || end == text.c_str() || *end != '\0' || text[0] == ' ') {
    *error = "strconv.ParseInt: parsing \"" + text + "\": invalid syntax";
    return std::nullopt;
  }
  if (errno == ERANGE) {
    *error = "strconv.ParseInt: parsing \"" + text + "\": value out of range";
    return std::nullopt;
  }
  return n;
}

// The checks both job lists share; false when an error was answered.
bool ReadJobQuery(http::Context& c, const DataViewDeps& d, const ConsoleScope& s, const OrderRule& rule,
                  bool order_before_paging, JobQuery* q) {
  // Both stay at -1 when the request has no paging parameters.
  q->base.limit = -1;
  q->base.offset = -1;
  // A company console is tied to the company of its scope, so a "company" parameter in its request
  // has no effect.
  q->company_id = s.company_console() ? s.company_id : c.req.Query("company");
  const std::string& order = c.req.Query("order_by");
  // Runs once per request, at one of three places. Its position decides which error is answered
  // when several parameters are bad: outside a company console, a bad order_by together with a bad
  // page_no yields the order error for file jobs and the paging error for package jobs. A company
  // console checks the order last.
  auto check_order = [&]() {
    if (order.empty()) return true;
    if (!ValidateOrderKeys(rule, {order}).ok()) {
      WriteError(c, Err(s, kInvalidParam, "invalid param"));
      return false;
    }
    q->base.orders = {order};
    return true;
  };
  if (!s.company_console() && order_before_paging && !check_order()) return false;
  auto page = GetPagination(c.req);
  if (page.error) {
    WriteError(c, Err(s, kInvalidParam, page.error->Text()));
    return false;
  }
  if (page.page) {
    q->base.limit = page.page->Limit();
    q->base.offset = page.page->Offset();
  }
  if (!s.company_console() && !order_before_paging && !check_order()) return false;
  std::string perr;
  if (const std::string& beg = c.req.Query("beg"); !beg.empty()) {
    auto v = ParseSeconds(beg, &perr);
    // WriteError returns nothing, so the comma expression answers the request and then yields
    // false for the caller.
    if (!v) return WriteError(c, Err(s, kInvalidParam, perr)), false;
    q->base.beg = TimePoint(std::chrono::seconds(*v));
  }
  if (const std::string& end = c.req.Query("end"); !end.empty()) {
    auto v = ParseSeconds(end, &perr);
    if (!v) return WriteError(c, Err(s, kInvalidParam, perr)), false;
    q->base.end = TimePoint(std::chrono::seconds(*v));
  }
  if (const std::string& op = c.req.Query("op"); !op.empty()) {
    q->operation = ParseOp(op);
    // The inner error is rendered with Text() and that rendering becomes the outer error's
    // message, so the client sees more than the bare "unknown op".
    if (!q->operation) return WriteError(c, Err(s, kInvalidParam, Err(s, kInvalidParam, "unknown op").Text())), false;
  }
  if (const std::string& tt = c.req.Query("transmission_type"); !tt.empty()) {
    std::string ignored;
    auto v = ParseSeconds(tt, &ignored);  // a value that does not parse means any
    // The number is cut to its low eight bits: 257 becomes 1, and 256 becomes 0, the same as a
    // value that does not parse.
    q->transmission_type = v ? static_cast<int64_t>(static_cast<uint8_t>(*v)) : 0;
  }
  if (const std::string& users = c.req.Query("users"); !users.empty()) {
    size_t at = 0;
    // Empty entries are skipped and repeats are kept: "a,,b," gives a and b.
    while (at <= users.size()) {
      size_t comma = users.find(',', at);
      if (comma == std::string::npos) comma = users.size();
      if (comma > at) q->user_ids.push_back(users.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (const std::string& ws = c.req.Query("ws"); !ws.empty()) {
    // The workspace must exist before it is used as a filter, so an unknown id is answered with an
    // error instead of an empty list.
    auto w = d.workspaces->GetByID(ws);
    if (!w.ok()) {
      if (IsNotFound(w.error())) return WriteError(c, Err(s, kNotFound, "ws not found")), false;
      return WriteError(c, Err(s, kInternal, w.error().message)), false;
    }
    // Without this test a company console could filter by a workspace that belongs to another
    // company.
    if (s.company_console() && w->company_id != s.company_id)
      return WriteError(c, Err(s, kInvalidParam, "ws not found in company")), false;
    q->workspace_id = ws;
  }
  if (s.company_console() && !check_order()) return false;
  return true;
}

// The job's user from the user row alone (times 0); a missing row gives the
// bare record (package jobs) or null (file jobs).
ojson JobUser(const DataViewDeps& d, const ConsoleScope& s, const std::string& id, bool bare_when_missing) {
  ojson own = {{"create_at", 0}, {"update_at", 0}};
  if (s.absent == Absent::kNull) own["security_group"] = nullptr;
  auto u = d.users->GetByID(id);
  // Any failed lookup takes this way, not just a missing row, and nothing is logged.
  if (!u.ok()) return bare_when_missing ? own : ojson(nullptr);
  return Extend(ojson::parse(json::Encode(*u)), own);
}

// ip_addrs stays null when there are no tasks and is an array otherwise.
struct TaskFigures {
  int64_t average_speed = 0;
  ojson ip_addrs = nullptr;
};
TaskFigures Figures(const std::vector<Task>& tasks) {
  TaskFigures out;
  // Returning early also keeps the division below away from a zero count.
  if (tasks.empty()) return out;
  int64_t sum = 0;
  out.ip_addrs = ojson::array();
  std::vector<std::string> seen;
  for (const Task& t : tasks) {
    sum += t.avg_bitrate;
    // Each address is listed once, in order of first appearance. JobTasks sorts by creation time,
    // so the address of the oldest task comes first.
    if (std::find(seen.begin(), seen.end(), t.peer_ip) == seen.end()) {
      seen.push_back(t.peer_ip);
      out.ip_addrs.push_back(t.peer_ip);
    }
  }
  // A plain mean over the tasks, not weighted by size or duration, and cut to an integer: rates of
  // 10 and 11 give 10.
  out.average_speed = sum / static_cast<int64_t>(tasks.size());
  return out;
}

// Reads the tasks behind one job, oldest first. GetPackageJobs passes an empty file, GetFileJobs
// the job's own file id.
Result<Page<Task>> JobTasks(const DataViewDeps& d, const std::string& user, const std::string& package,
                            const std::string& file, int64_t operation) {
  TaskQuery tq;
  tq.user_id = user;
  tq.package_id = package;
  tq.file_id = file;
  tq.operation = operation;
  tq.base.orders = {"create_at asc"};
  return d.tasks->Find(&tq);
}

}  // namespace

// Lists package jobs, adding to each its package, task figures, user, sender and recipients. Most
// failed lookups are logged or passed over and leave their fields empty, so one bad row does not
// cost the whole list.
void GetPackageJobs(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  JobQuery q;
  if (!ReadJobQuery(c, d, s, PackageJobOrderRule(), false, &q)) return;
  auto jobs = d.package_jobs->Find(&q);
  if (!jobs.ok()) return WriteError(c, Err(s, s.company_console() ? kInternal : kDatabase, jobs.error().message));
  const bool company = s.company_console();
  std::map<std::string, std::pair<ojson, std::string>> packages;  // id -> record, workspace id
  ojson list = ojson::array();
  for (const PackageJob& j : jobs->items) {
    ojson pkg = nullptr, workspace = nullptr, user = nullptr, recipients = nullptr;
    std::string sender;
    std::string ws_id;
    // Jobs of one page often share a package, so its record and workspace id are kept for the next
    // job. A failed read is not stored and is tried again.
    if (auto m = packages.find(j.package_id); m != packages.end()) {
      pkg = m->second.first;
      ws_id = m->second.second;
    } else if (auto p = d.packages->GetByID(j.package_id); p.ok()) {
      std::optional<ojson> ws;
      // Outside a company console the workspace goes inside the package record; a company console
      // gets it as a field of its own, filled further down.
      if (!company) {
        auto w = d.workspaces->GetByID(p->project_id);
        if (w.ok()) ws = NewWorkspace(*w, std::nullopt, s.absent);
        else TLOG_WARNING << "[GetPackageJobs] get ws error = " << w.error().message;
      }
      pkg = NewPackage(*p, ws);
      ws_id = p->project_id;
      packages[j.package_id] = {pkg, ws_id};
    }
    TaskFigures fig;
    auto tasks = JobTasks(d, j.user_id, j.package_id, "", j.operation);
    // When the tasks cannot be read, the lookups in the else branch are skipped too, so user,
    // sender, recipients and the company console's workspace stay empty for this job.
    if (!tasks.ok()) {
      TLOG_WARNING << Line(s, std::string(company ? "[GetPackageJobs] find task error = " : "[GetPackageJobs] find tasks error = ") +
                                  tasks.error().message);
    } else {
      fig = Figures(tasks->items);
      user = JobUser(d, s, j.user_id, true);
      auto split = d.package_jobs->GetByPackage(j.package_id, std::nullopt);
      if (!split.ok()) {
        TLOG_WARNING << Line(s, std::string(company ? "[GetPackageJobs] get sender and receivers error = "
                                                    : "[GetPackageJobs] get sender and receivers by pkg error = ") +
                                    split.error().message);
      } else {
        // The uploader and the recipients are fetched in one call, then matched by id; a user
        // missing from the result is left out.
        std::vector<std::string> ids;
        if (split->upload) ids.push_back(split->upload->user_id);
        for (const PackageJob& o : split->jobs) ids.push_back(o.user_id);
        auto users = d.users->FindByIDs(ids);
        if (!users.ok()) {
          // This failure ends the request for a company console, while other consoles get the list
          // with an empty sender and null recipients.
          if (company) return WriteError(c, Err(s, kInternal, users.error().message));
          TLOG_WARNING << "[GetPackageJobs] find user by ids error = " << users.error().message;
        } else {
          if (split->upload)
            if (auto u = users->find(split->upload->user_id); u != users->end()) sender = u->second.user_name;
          for (const PackageJob& o : split->jobs)
            if (auto u = users->find(o.user_id); u != users->end()) {
              // The array is created with the first name found, so recipients is null rather than
              // [] when there is none.
              if (recipients.is_null()) recipients = ojson::array();
              recipients.push_back(u->second.user_name);
            }
          // ws_id is empty when the package could not be read, and then there is no workspace to
          // look up.
          if (company && !ws_id.empty())
            if (auto w = d.workspaces->GetByID(ws_id); w.ok()) workspace = NewWorkspace(*w, std::nullopt, s.absent);
        }
      }
    }
    ojson own = {{"package", pkg}};
    if (company) own["workspace"] = workspace;
    own["average_speed"] = fig.average_speed;
    own["ip_addrs"] = fig.ip_addrs;
    own["sender"] = sender;
    own["recipients"] = recipients;
    ojson rec = NewPackageJob(j, std::nullopt);
    rec["user"] = user;
    list.push_back(Extend(rec, own));
  }
  // The total comes from the query result and not from the length of the list built here.
  WriteOrdered(c, {{"total", jobs->total}, {"package_jobs", std::move(list)}});
}

// Lists file jobs with their figures, package, file, workspace and people. Outside the job query
// itself, a failed lookup leaves fields empty and never fails the request.
void GetFileJobs(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  JobQuery q;
  if (!ReadJobQuery(c, d, s, FileJobOrderRule(), true, &q)) return;
  auto jobs = d.file_jobs->Find(&q);
  if (!jobs.ok()) return WriteError(c, Err(s, kInternal, jobs.error().message));
  const bool company = s.company_console();
  // A package's record and, once its jobs were read, its sender's and
  // recipients' names: read once per package, not once per file job.
  struct PkgItem {
    ojson record;
    std::string sender;
    ojson recipients = nullptr;
  };
  std::map<std::string, PkgItem> packages;
  ojson list = ojson::array();
  for (const FileJob& j : jobs->items) {
    // The three keys are set to null up front so that they are present in the answer even when the
    // lookups below stop early.
    ojson own = {{"file", nullptr}, {"package", nullptr}, {"workspace", nullptr}};
    TaskFigures fig;
    auto tasks = JobTasks(d, j.user_id, j.package_id, j.file_id, j.operation);
    if (tasks.ok()) fig = Figures(tasks->items);
    else
      TLOG_WARNING << Line(s, std::string(company ? "[GetFileJobs] find task error = " : "[GetFileJobs] find tasks error = ") +
                                  tasks.error().message);
    std::string sender;
    ojson recipients = nullptr, user = nullptr;
    // The lookups sit in a lambda so that a return gives up on the rest for this job alone; the
    // record is still built from what was gathered.
    [&] {
      auto m = packages.find(j.package_id);
      if (m == packages.end()) {
        auto p = d.packages->GetByID(j.package_id);
        if (!p.ok()) return;
        m = packages.emplace(j.package_id, PkgItem{NewPackage(*p, std::nullopt)}).first;
        auto split = d.package_jobs->GetByPackage(j.package_id, std::nullopt);
        if (!split.ok()) {
          TLOG_WARNING << Line(s, std::string(company ? "[GetFileJobs] get pkgJob by pkg error = "
                                                      : "[GetFileJobs] get sender and receiver by pkg error = ") +
                                      split.error().message);
          return;
        }
        // A reference, so that the names are stored in the map entry and later jobs of the package
        // find them there.
        PkgItem& item = m->second;
        if (const auto& up = split->upload)
          if (auto u = d.users->GetByID(up->user_id); u.ok()) item.sender = u->user_name;
        for (const PackageJob& o : split->jobs)
          if (auto u = d.users->GetByID(o.user_id); u.ok()) {
            if (item.recipients.is_null()) item.recipients = ojson::array();
            item.recipients.push_back(u->user_name);
          }
      }
      own["package"] = m->second.record;
      sender = m->second.sender;
      recipients = m->second.recipients;
      // Passing false makes a user that cannot be read null here, where package jobs show a record
      // with zero times.
      user = JobUser(d, s, j.user_id, false);
      auto f = d.files->GetByID(j.file_id);
      if (!f.ok()) {
        TLOG_WARNING << Line(s, "[GetFileJobs] get file by id error = " + f.error().message);
        return;
      }
      own["file"] = NewFile(*f);
      // The workspace is found through the file's row, so a job whose file cannot be read has no
      // workspace either.
      auto w = d.workspaces->GetByID(f->project_id);
      if (!w.ok()) {
        TLOG_WARNING << Line(s, std::string(company ? "[GetFileJobs] get workspace by id error = "
                                                    : "[GetFileJobs] get workspace by project id error = ") +
                                    w.error().message);
        return;
      }
      own["workspace"] = NewWorkspace(*w, std::nullopt, s.absent);
    }();
    own["ip_addrs"] = fig.ip_addrs;
    own["average_speed"] = fig.average_speed;
    own["sender"] = sender;
    own["recipients"] = recipients;
    ojson rec = NewFileJob(j, std::nullopt);
    rec["user"] = user;
    list.push_back(Extend(rec, own));
  }
  WriteOrdered(c, {{"total", jobs->total}, {"file_jobs", std::move(list)}});
}

}  // namespace tarni::admin::console
