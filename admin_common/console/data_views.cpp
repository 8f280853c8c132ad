#include "admin_common/console/data_views.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "admin_common/console/data_records.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/runtime.h"
#include "admin_common/infras/repos/repos.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// Replies keep the records' key order.
void WriteOrdered(http::Context& c, const ojson& body) {
  c.Json(200, body.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

const ErrorTable& E(const ConsoleScope& s) { return *s.errors; }
ConsoleError Err(const ConsoleScope& s, int64_t code, std::string text) { return E(s)(code).With(std::move(text)); }
ConsoleError Err(const ConsoleScope& s, int64_t code) { return E(s)(code); }

// A console's log line: the company console ends its texts with a line break.
std::string Line(const ConsoleScope& s, std::string text) {
  if (s.company_console()) text += "\n";
  return text;
}

std::optional<ojson> UserOf(const DataViewDeps& d, const ConsoleScope& s, const std::string& id,
                            const std::string& log_text) {
  auto u = d.users->GetByID(id);
  if (!u.ok()) {
    if (!log_text.empty()) TLOG_WARNING << Line(s, log_text + u.error().message);
    return std::nullopt;
  }
  return NewUser(*u, std::nullopt, s.absent);
}

}  // namespace

DataViewDeps NewDataViewDeps(std::shared_ptr<utils::db::Database> tarni, std::shared_ptr<utils::db::Database> report,
                             rpc::TransferRPC* transfer) {
  DataViewDeps d;
  d.packages = std::make_shared<PackageRepo>(tarni);
  d.files = std::make_shared<FileRepo>(tarni);
  d.package_jobs = std::make_shared<PackageJobRepo>(tarni);
  d.file_jobs = std::make_shared<FileJobRepo>(tarni);
  d.users = std::make_shared<UserRepo>(tarni);
  d.workspaces = std::make_shared<WorkspaceRepo>(tarni);
  d.companies = std::make_shared<CompanyRepo>(tarni, std::move(report));
  d.tasks = std::make_shared<TaskRepo>(tarni);
  d.transfer = transfer;
  return d;
}

std::optional<bool> ParseStrictBool(const std::string& text, std::string* error) {
  if (text.empty()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  *error = "strconv.ParseBool: parsing \"" + text + "\": invalid syntax";
  return std::nullopt;
}

// ------------------------------------------------------------------ transfer tasks

void GetTransferTasks(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  TransferTasksQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  q.company_id = s.company_id;
  q.user = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  if (!op.empty()) {
    if (op == "u") q.operation = 1;
    else if (op == "d") q.operation = 2;
    else return WriteError(c, Err(s, kInvalidParam, Err(s, kInvalidParam, "unknown op").Text()));
  }
  q.file = c.req.Query("file");
  std::string perr;
  auto active = ParseStrictBool(c.req.Query("active"), &perr);
  if (!active) return WriteError(c, Err(s, kInvalidParam, perr));
  q.active = *active;
  auto tasks = d.companies->GetTransferTasks(&q);
  if (!tasks.ok()) return WriteError(c, Err(s, kDatabase, tasks.error().message));
  std::vector<TaskExtras> extras(tasks->items.size());

  auto with_extra = ParseStrictBool(c.req.Query("with_extra"), &perr);
  if (!with_extra) return WriteError(c, Err(s, kInvalidParam, perr));
  if (*with_extra) {
    for (size_t i = 0; i < tasks->items.size(); ++i) {
      const TransferTask& t = tasks->items[i];
      TaskExtras& x = extras[i];
      x.user = UserOf(d, s, t.user_id, "[GetTransferTasks] get user by id error = ");
      if (auto f = d.files->GetByID(t.file_id); f.ok()) x.file = NewFile(*f);
      else TLOG_WARNING << Line(s, "[GetTransferTasks] get file by id error = " + f.error().message);
      if (auto p = d.packages->GetByID(t.package_id); p.ok()) x.package = NewPackage(*p, std::nullopt);
      else TLOG_WARNING << Line(s, "[GetTransferTasks] get package by id error = " + p.error().message);
      if (auto w = d.workspaces->GetByID(t.project_id); w.ok()) x.workspace = NewWorkspace(*w, std::nullopt, s.absent);
      else TLOG_WARNING << Line(s, "[GetTransferTasks] get workspace by id error = " + w.error().message);
    }
  }
  if (!ParseStrictBool(c.req.Query("with_mb"), &perr)) return WriteError(c, Err(s, kInvalidParam, perr));
  auto with_rt = ParseStrictBool(c.req.Query("with_rt"), &perr);
  if (!with_rt) return WriteError(c, Err(s, kInvalidParam, perr));
  if (*with_rt) {
    for (size_t i = 0; i < tasks->items.size(); ++i) {
      auto v = appkit::cache::DoHGetJson(kTaskCacheHash, tasks->items[i].id);
      // Absent or undecodable: the task is not in the transfer service's cache (rate 0).
      if (!v.ok() || !v->is_object()) continue;
      for (auto it = v->begin(); it != v->end(); ++it)
        if (http::EqualsIgnoreCase(it.key(), "bitrate") && it->is_number_integer()) extras[i].rt_bitrate = it->get<int64_t>();
    }
  }
  ojson list = ojson::array();
  for (size_t i = 0; i < tasks->items.size(); ++i) list.push_back(NewTransferTask(tasks->items[i], extras[i]));
  WriteOrdered(c, {{"total", tasks->total}, {"tasks", std::move(list)}});
}

// ------------------------------------------------------------------ packages

namespace {

bool IsFixedDeleter(const std::string& by) {
  return by == "admin" || by == "manager" || by == "expires_after_download" || by == "expires";
}

// The sum of the finished sizes of the package's file jobs: the upload file
// jobs (`user_id` empty) or one receiver's download file jobs.
int64_t FinishedSize(const DataViewDeps& d, const ConsoleScope& s, const std::string& package_id,
                     const std::string& user_id, const std::string& tag) {
  FileQuery fq;
  fq.package_id = package_id;
  fq.base.orders = {"id asc"};
  auto files = d.files->Find(&fq);
  if (!files.ok()) {
    TLOG_WARNING << Line(s, "[" + tag + "] find files error = " + files.error().message);
    return 0;
  }
  int64_t sum = 0;
  for (const File& f : files->items) {
    if (user_id.empty()) {
      auto j = d.file_jobs->GetByFile(f.id, 1);
      if (!j.ok() || !j->upload) {
        TLOG_WARNING << Line(s, "[" + tag + (s.company_console() && tag == "GetPackages" ? "] get sender by file error = "
                                                                                         : "] get fileJob by file error = ") +
                                    (j.ok() ? std::string("not found") : j.error().message));
        continue;
      }
      sum += j->upload->finished_size;
    } else {
      auto j = d.file_jobs->Get(user_id, f.id, 2);
      if (!j.ok()) {
        TLOG_WARNING << Line(s, "[" + tag + (s.company_console() ? "] get filejob error = " : "] get fileJob error = ") +
                                    j.error().message);
        continue;
      }
      sum += j->finished_size;
    }
  }
  return sum;
}

std::optional<int64_t> ParseOp(const std::string& op) {
  if (op == "u") return 1;
  if (op == "d") return 2;
  return std::nullopt;
}

}  // namespace

void GetPackages(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  PackageQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  q.filter = c.req.Query("filter");
  q.company_id = s.company_id;
  q.workspace_id = c.req.Query("ws");
  if (!q.workspace_id.empty()) {
    auto w = d.workspaces->GetByID(q.workspace_id);
    if (!w.ok()) {
      if (IsNotFound(w.error())) return WriteError(c, Err(s, 300));
      return WriteError(c, Err(s, kDatabase, w.error().message));
    }
  }
  q.user_id = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  if (!op.empty()) {
    if (q.user_id.empty()) return WriteError(c, Err(s, kInvalidParam, "op should be with user id"));
    q.operation = ParseOp(op);
    if (!q.operation) return WriteError(c, Err(s, kInvalidParam, "unknown op"));
  }
  if (const std::string& del = c.req.Query("del"); !del.empty()) q.is_deleted = ParseFlag(del);
  const std::string& order = c.req.Query("order_by");
  if (!order.empty() && order != "-create_at" && order != "create_at" &&
      !ValidateOrderKeys(PackageOrderRule(), {order}).ok())
    return WriteError(c, Err(s, kInvalidParam, "invalid param"));
  // The system console always passes one key (empty: newest first); the
  // company console only a given one (none: oldest first).
  if (!s.company_console() || !order.empty()) q.base.orders = {order};
  auto found = d.packages->Find(&q);
  if (!found.ok()) return WriteError(c, Err(s, kInternal, found.error().message));

  const bool with_ws = ParseFlag(c.req.Query("with_ws"));
  const bool with_company = !s.company_console() && ParseFlag(c.req.Query("with_company"));
  const bool with_sender = ParseFlag(c.req.Query("with_sender"));
  const bool with_receiver = ParseFlag(c.req.Query("with_receiver"));
  const bool with_state = ParseFlag(c.req.Query("with_state"));
  const std::string user_log = s.company_console() ? "[GetPackages] get user error = " : "";
  std::map<std::string, std::optional<ojson>> ws_map;  // system console: one read per workspace

  ojson items = ojson::array();
  for (const Package& p : found->items) {
    std::optional<ojson> ws;
    if (with_ws) {
      auto cached = ws_map.find(p.project_id);
      if (!s.company_console() && cached != ws_map.end()) {
        ws = cached->second;
      } else {
        auto w = d.workspaces->GetByID(p.project_id);
        if (!w.ok() && !IsNotFound(w.error())) return WriteError(c, Err(s, kDatabase, w.error().message));
        if (w.ok()) {
          std::optional<ojson> company;
          if (with_company) {
            auto co = d.companies->GetByID(w->company_id);
            if (!co.ok() && !IsNotFound(co.error())) return WriteError(c, Err(s, kInternal, co.error().message));
            if (co.ok()) company = NewCompany(*co);
            else company = ojson(nullptr);
          }
          ws = NewWorkspace(*w, company, s.absent);
        }
        if (!s.company_console()) ws_map[p.project_id] = ws;
      }
    }
    Package row = p;
    if (row.is_deleted) {
      Deletion del;
      del.deleted_at = UnixOf(row.deleted_at);
      del.real_delete_expires_at = del.deleted_at;
      del.deleted_by = row.deleted_by;
      if (!IsFixedDeleter(row.deleted_by)) {
        auto u = d.users->GetByID(row.deleted_by);
        if (u.ok()) {
          del.deleted_by_name = u->user_name;
        } else if (IsNotFound(u.error())) {
          // The deleting user was removed since: the package is still listed, without his name.
          TLOG_WARNING << Line(s, "[GetPackages] deleting user " + row.deleted_by + " of package " + row.id +
                                      " not found");
        } else {
          return WriteError(c, Err(s, kDatabase, u.error().message));
        }
      }
      row.deletion = del;
    }
    ojson item = {{"package", NewPackage(row, ws)}};
    if (with_ws && !ws) item["package"]["workspace"] = nullptr;

    if (with_sender) {
      auto split = d.package_jobs->GetByPackage(p.id, 1);
      if (!split.ok() || !split->upload) {
        TLOG_WARNING << Line(s, std::string(s.company_console() ? "[GetPackages] get sender by package error = "
                                                                : "[GetPackages] get by package error = ") +
                                    (split.ok() ? std::string("not found") : split.error().message));
      } else {
        auto u = UserOf(d, s, split->upload->user_id,
                        s.company_console() ? user_log : std::string("[GetPackages] get user error = "));
        if (u) item["sender"] = NewPackageJob(*split->upload, u, FinishedSize(d, s, p.id, "", "GetPackages"));
      }
    }
    if (with_receiver) {
      auto split = d.package_jobs->GetByPackage(p.id, 2);
      if (split.ok()) {
        ojson receivers = ojson::array();
        for (const PackageJob& j : split->jobs) {
          auto u = UserOf(d, s, j.user_id, s.company_console() ? user_log : std::string("[GetPackages] get user by id = "));
          if (!u) continue;
          receivers.push_back(NewPackageJob(j, u, FinishedSize(d, s, p.id, j.user_id, "GetPackages")));
        }
        if (!receivers.empty()) item["receivers"] = std::move(receivers);
      }
    }
    if (with_state && q.operation && !q.user_id.empty()) {
      auto j = d.package_jobs->Get(q.user_id, p.id, *q.operation);
      if (j.ok()) {
        auto u = UserOf(d, s, q.user_id,
                        s.company_console() ? user_log : std::string("[GetPackages] get user by id error = "));
        item["job"] = NewPackageJob(*j, u);
        if (!u) item["job"].erase("user");
      }
    }
    items.push_back(std::move(item));
  }
  if (with_state && (q.user_id.empty() || !q.operation))
    return WriteError(c, Err(s, kInvalidParam, "state should be with userid and operation"));
  WriteOrdered(c, {{"total", found->total}, {"packages", std::move(items)}});
}

void GetPackage(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  const std::string& id = c.req.Param("id");
  auto p = d.packages->GetByID(id);
  if (!p.ok()) {
    if (IsNotFound(p.error())) return WriteError(c, Err(s, kNotFound, "not found"));
    return WriteError(c, Err(s, kInternal, p.error().message));
  }
  std::optional<Workspace> own_ws;
  if (s.company_console()) {
    auto w = d.workspaces->GetByID(p->project_id);
    if (!w.ok()) {
      if (IsNotFound(w.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      return WriteError(c, Err(s, kInternal, w.error().message));
    }
    if (w->company_id != s.company_id) {
      TLOG_ERROR << "[GetPackage] package 不属于当前company";
      return WriteError(c, Err(s, kNotFound, "not found"));
    }
    own_ws = *w;
  }
  std::optional<ojson> ws;
  const bool with_ws = ParseFlag(c.req.Query("with_ws"));
  if (with_ws) {
    if (own_ws) {
      ws = NewWorkspace(*own_ws, std::nullopt, s.absent);
    } else {
      auto w = d.workspaces->GetByID(p->project_id);
      if (!w.ok() && !IsNotFound(w.error())) return WriteError(c, Err(s, kInternal, w.error().message));
      if (w.ok()) {
        auto co = d.companies->GetByID(w->company_id);
        if (!co.ok() && !IsNotFound(co.error())) return WriteError(c, Err(s, kInternal, co.error().message));
        ws = NewWorkspace(*w, co.ok() ? std::optional<ojson>(NewCompany(*co)) : std::optional<ojson>(ojson(nullptr)),
                          s.absent);
      }
    }
  }
  ojson item = {{"package", NewPackage(*p, ws, false)}};
  const std::string user_log = s.company_console() ? "[GetPackage] get user error = " : "[GetPackage] get user by id error = ";
  if (ParseFlag(c.req.Query("with_sender"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 1);
    if (!split.ok() && !IsNotFound(split.error())) return WriteError(c, Err(s, kInternal, split.error().message));
    if (split.ok() && split->upload) {
      auto u = d.users->GetByID(split->upload->user_id);
      if (!u.ok()) {
        TLOG_ERROR << Line(s, user_log + u.error().message);
        return WriteError(c, Err(s, kDatabase, u.error().message));
      }
      item["sender"] = NewPackageJob(*split->upload, NewUser(*u, std::nullopt, s.absent),
                                     FinishedSize(d, s, p->id, "", "GetPackage"));
    }
  }
  if (ParseFlag(c.req.Query("with_receivers"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 2);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    ojson receivers = ojson::array();
    for (const PackageJob& j : split->jobs) {
      auto u = UserOf(d, s, j.user_id, user_log);
      if (!u) continue;
      receivers.push_back(NewPackageJob(j, u, FinishedSize(d, s, p->id, j.user_id, "GetPackage")));
    }
    if (!receivers.empty()) item["receivers"] = std::move(receivers);
  }
  if (ParseFlag(c.req.Query("with_state"))) {
    const std::string& user = c.req.Query("user");
    const std::string& op = c.req.Query("op");
    if (user.empty() || op.empty()) return WriteError(c, Err(s, kInvalidParam, "state should be with userid and operation"));
    auto operation = ParseOp(op);
    if (!operation) return WriteError(c, Err(s, kInvalidParam, "invalid op"));
    auto j = d.package_jobs->Get(user, id, *operation);
    if (!j.ok()) {
      if (IsNotFound(j.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      return WriteError(c, Err(s, kInternal, j.error().message));
    }
    auto u = UserOf(d, s, user, user_log);
    item["job"] = NewPackageJob(*j, u);
    if (!u) item["job"].erase("user");
  }
  WriteOrdered(c, item);
}

void DeletePackages(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  std::vector<std::string> ids;
  auto body = nlohmann::json::parse(c.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_array())
    return WriteError(c, Err(s, kInvalidParam, "code=400, message=Syntax error: the body is no JSON array of package ids"));
  for (const auto& v : body) {
    if (!v.is_string())
      return WriteError(c, Err(s, kInvalidParam, "code=400, message=Unmarshal type error: expected=string, got=" +
                                                     std::string(v.type_name())));
    ids.push_back(v.get<std::string>());
  }
  if (s.company_console()) {
    std::vector<Package> found;
    for (const std::string& id : ids) {
      auto p = d.packages->GetByID(id);
      if (p.ok()) found.push_back(*p);
      else if (!IsNotFound(p.error())) return WriteError(c, Err(s, kInternal, p.error().message));
    }
    std::vector<std::string> ws_ids;
    for (const Package& p : found) ws_ids.push_back(p.project_id);
    std::map<std::string, Workspace> ws;
    if (!ws_ids.empty()) {
      auto got = d.workspaces->GetByIDs(ws_ids);
      if (!got.ok()) return WriteError(c, Err(s, kInternal, got.error().message));
      ws = std::move(*got);
    }
    for (const Package& p : found) {
      auto w = ws.find(p.project_id);
      if (w == ws.end() || w->second.company_id != s.company_id)
        return WriteError(c, Err(s, kInvalidParam, "package doesn't belong to the company"));
    }
  }
  if (d.transfer == nullptr) return WriteError(c, Err(s, kInternal, "no transfer service client"));
  auto r = d.transfer->DeletePackages(ids, s.CallerId(), s.company_console() ? s.company_id : "");
  if (r.rpc) return WriteError(c, ConsoleError{r.rpc->http_code, r.rpc->code, r.rpc->reason});
  if (r.failure) {
    TLOG_ERROR << "[DeletePackages] transfer service: " << r.failure->message;
    return WriteError(c, Err(s, kInternal, r.failure->message));
  }
  WriteEmpty(c);
}

// ------------------------------------------------------------------ package files and one file

namespace {

// A file job that is not stored yet: the package job's user, operation and package, state 0.
FileJob Placeholder(const PackageJob& pj, const std::string& file_id) {
  FileJob j;
  j.user_id = pj.user_id;
  j.file_id = file_id;
  j.operation = pj.operation;
  j.package_id = pj.package_id;
  return j;
}

// A file job record with its user (null when the user cannot be read).
ojson FileJobWithUser(const DataViewDeps& d, const ConsoleScope& s, const FileJob& j) {
  return NewFileJob(j, UserOf(d, s, j.user_id, ""));
}

// The file's upload job, or the placeholder of the package's upload job.
ojson SenderOf(const DataViewDeps& d, const ConsoleScope& s, const std::string& file_id, const PackageJob& upload) {
  auto fj = d.file_jobs->GetByFile(file_id, 1);
  return FileJobWithUser(d, s, fj.ok() && fj->upload ? *fj->upload : Placeholder(upload, file_id));
}

// One entry per download job: the receiver's file job or its placeholder.
ojson ReceiversOf(const DataViewDeps& d, const ConsoleScope& s, const std::string& file_id,
                  const std::vector<PackageJob>& downloads) {
  ojson out = ojson::array();
  for (const PackageJob& pj : downloads) {
    auto fj = d.file_jobs->Get(pj.user_id, file_id, 2);
    out.push_back(FileJobWithUser(d, s, fj.ok() ? *fj : Placeholder(pj, file_id)));
  }
  return out;
}

// The company console's test of a package's or file's workspace: absent or
// another company's answers 404/108, a failed read 500/100.
std::optional<ConsoleError> OwnWorkspace(const DataViewDeps& d, const ConsoleScope& s, const std::string& ws_id,
                                         std::optional<Workspace>* out) {
  auto w = d.workspaces->GetByID(ws_id);
  if (!w.ok()) {
    if (IsNotFound(w.error())) {
      if (s.company_console()) return Err(s, kNotFound, "not found");
      return std::nullopt;
    }
    return Err(s, kInternal, w.error().message);
  }
  if (s.company_console() && w->company_id != s.company_id) return Err(s, kNotFound, "not found");
  *out = *w;
  return std::nullopt;
}

}  // namespace

void GetPackageFiles(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  auto p = d.packages->GetByID(c.req.Param("id"));
  if (!p.ok()) {
    if (IsNotFound(p.error())) return WriteError(c, Err(s, kNotFound, "not found"));
    return WriteError(c, Err(s, kInternal, p.error().message));
  }
  std::optional<Workspace> ws;
  if (auto e = OwnWorkspace(d, s, p->project_id, &ws)) return WriteError(c, *e);
  FileQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  std::string order = c.req.Query("order_by");
  if (order.empty()) order = "id asc";
  if (!ValidateOrderKeys(FileOrderRule(), {order}).ok()) return WriteError(c, Err(s, kInvalidParam, "invalid param"));
  q.base.orders = {order};
  q.package_id = p->id;
  q.filter = c.req.Query("filter");
  q.user_id = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  if (!op.empty()) {
    if (q.user_id.empty()) return WriteError(c, Err(s, kInvalidParam, "op should be with user id"));
    q.operation = ParseOp(op);
    if (!q.operation) return WriteError(c, Err(s, kInvalidParam, "unknown op"));
  }
  auto files = d.files->Find(&q);
  if (!files.ok()) return WriteError(c, Err(s, kInternal, files.error().message));

  std::vector<ojson> items;
  for (const File& f : files->items) items.push_back({{"file", NewFile(f)}});
  if (ParseFlag(c.req.Query("with_sender"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 1);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    if (!split->upload) return WriteError(c, Err(s, kInternal, "not found"));
    for (size_t i = 0; i < items.size(); ++i) items[i]["sender"] = SenderOf(d, s, files->items[i].id, *split->upload);
  }
  if (ParseFlag(c.req.Query("with_receivers"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 2);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    if (!split->jobs.empty())
      for (size_t i = 0; i < items.size(); ++i) items[i]["receivers"] = ReceiversOf(d, s, files->items[i].id, split->jobs);
  }
  if (ParseFlag(c.req.Query("with_state"))) {
    if (q.user_id.empty() || !q.operation)
      return WriteError(c, Err(s, kInvalidParam, "state should be with userid and operation"));
    for (size_t i = 0; i < items.size(); ++i) {
      auto fj = d.file_jobs->Get(q.user_id, files->items[i].id, *q.operation);
      if (!fj.ok()) continue;  // no job of this user on this file: no "job"
      auto u = UserOf(d, s, q.user_id,
                      s.company_console() ? "[GetPackageFiles] get userr error = " : "[GetPackageFiles] get user by id error = ");
      ojson job = NewFileJob(*fj, u);
      if (!u) job.erase("user");
      items[i]["job"] = std::move(job);
    }
  }
  const bool with_pkg = ParseFlag(c.req.Query("with_pkg"));
  const bool with_ws = ParseFlag(c.req.Query("with_ws")) && ws;
  ojson list = ojson::array();
  for (auto& it : items) {
    if (with_pkg) it["file"]["package"] = NewPackage(*p, std::nullopt);
    if (with_ws) it["file"]["workspace"] = NewWorkspace(*ws, std::nullopt, s.absent);
    list.push_back(std::move(it));
  }
  WriteOrdered(c, {{"total", files->total}, {"files", std::move(list)}});
}

void GetFile(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  auto f = d.files->GetByID(c.req.Param("id"));
  if (!f.ok()) {
    if (IsNotFound(f.error())) return WriteError(c, Err(s, kNotFound, "not found"));
    return WriteError(c, Err(s, kInternal, f.error().message));
  }
  std::optional<Workspace> ws;
  if (s.company_console())
    if (auto e = OwnWorkspace(d, s, f->project_id, &ws)) return WriteError(c, *e);
  ojson item = {{"file", NewFile(*f)}};
  if (ParseFlag(c.req.Query("with_state"))) {
    const std::string& user = c.req.Query("user");
    const std::string& op = c.req.Query("op");
    if (user.empty()) return WriteError(c, Err(s, kInvalidParam, "state should be with user"));
    if (op.empty()) return WriteError(c, Err(s, kInvalidParam, "state should be with op"));
    auto operation = ParseOp(op);
    if (!operation) return WriteError(c, Err(s, kInvalidParam, Err(s, kInvalidParam, "unknown op").Text()));
    auto pj = d.package_jobs->Get(user, f->package_id, *operation);
    if (!pj.ok()) {
      if (IsNotFound(pj.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      return WriteError(c, Err(s, kInternal, pj.error().message));
    }
    auto fj = d.file_jobs->Get(user, f->id, *operation);
    if (!fj.ok() && !IsNotFound(fj.error())) return WriteError(c, Err(s, kInternal, fj.error().message));
    auto u = UserOf(d, s, user, s.company_console() ? "[GetFile] get user error = " : "[GetFile] get user by id error = ");
    ojson job = NewFileJob(fj.ok() ? *fj : Placeholder(*pj, f->id), u);
    if (!u) job.erase("user");
    item["job"] = std::move(job);
  }
  if (ParseFlag(c.req.Query("with_sender"))) {
    auto split = d.package_jobs->GetByPackage(f->package_id, 1);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    if (!split->upload) return WriteError(c, Err(s, kInternal, "not found"));
    item["sender"] = SenderOf(d, s, f->id, *split->upload);
  }
  if (ParseFlag(c.req.Query("with_receivers"))) {
    auto split = d.package_jobs->GetByPackage(f->package_id, 2);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    ojson receivers = ReceiversOf(d, s, f->id, split->jobs);
    if (!receivers.empty()) item["receivers"] = std::move(receivers);
  }
  if (ParseFlag(c.req.Query("with_pkg"))) {
    auto p = d.packages->GetByID(f->package_id);
    if (!p.ok()) {
      if (IsNotFound(p.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      return WriteError(c, Err(s, kInternal, p.error().message));
    }
    item["file"]["package"] = NewPackage(*p, std::nullopt);
  }
  if (ParseFlag(c.req.Query("with_ws"))) {
    auto w = d.workspaces->GetByID(f->project_id);
    if (!w.ok()) {
      if (s.company_console() && IsNotFound(w.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      if (!IsNotFound(w.error())) return WriteError(c, Err(s, kInternal, w.error().message));
    } else {
      item["file"]["workspace"] = NewWorkspace(*w, std::nullopt, s.absent);
    }
  }
  WriteOrdered(c, item);
}

// ------------------------------------------------------------------ package-job and file-job queries

namespace {

// "strconv.ParseInt"-style parse of decimal Unix seconds.
std::optional<int64_t> ParseSeconds(const std::string& text, std::string* error) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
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
  q->base.limit = -1;
  q->base.offset = -1;
  q->company_id = s.company_console() ? s.company_id : c.req.Query("company");
  const std::string& order = c.req.Query("order_by");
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
    if (!q->operation) return WriteError(c, Err(s, kInvalidParam, Err(s, kInvalidParam, "unknown op").Text())), false;
  }
  if (const std::string& tt = c.req.Query("transmission_type"); !tt.empty()) {
    std::string ignored;
    auto v = ParseSeconds(tt, &ignored);  // a value that does not parse means any
    q->transmission_type = v ? static_cast<int64_t>(static_cast<uint8_t>(*v)) : 0;
  }
  if (const std::string& users = c.req.Query("users"); !users.empty()) {
    size_t at = 0;
    while (at <= users.size()) {
      size_t comma = users.find(',', at);
      if (comma == std::string::npos) comma = users.size();
      if (comma > at) q->user_ids.push_back(users.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (const std::string& ws = c.req.Query("ws"); !ws.empty()) {
    auto w = d.workspaces->GetByID(ws);
    if (!w.ok()) {
      if (IsNotFound(w.error())) return WriteError(c, Err(s, kNotFound, "ws not found")), false;
      return WriteError(c, Err(s, kInternal, w.error().message)), false;
    }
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
  if (!u.ok()) return bare_when_missing ? own : ojson(nullptr);
  return Extend(ojson::parse(json::Encode(*u)), own);
}

struct TaskFigures {
  int64_t average_speed = 0;
  ojson ip_addrs = nullptr;
};
TaskFigures Figures(const std::vector<Task>& tasks) {
  TaskFigures out;
  if (tasks.empty()) return out;
  int64_t sum = 0;
  out.ip_addrs = ojson::array();
  std::vector<std::string> seen;
  for (const Task& t : tasks) {
    sum += t.avg_bitrate;
    if (std::find(seen.begin(), seen.end(), t.peer_ip) == seen.end()) {
      seen.push_back(t.peer_ip);
      out.ip_addrs.push_back(t.peer_ip);
    }
  }
  out.average_speed = sum / static_cast<int64_t>(tasks.size());
  return out;
}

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
    if (auto m = packages.find(j.package_id); m != packages.end()) {
      pkg = m->second.first;
      ws_id = m->second.second;
    } else if (auto p = d.packages->GetByID(j.package_id); p.ok()) {
      std::optional<ojson> ws;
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
        std::vector<std::string> ids;
        if (split->upload) ids.push_back(split->upload->user_id);
        for (const PackageJob& o : split->jobs) ids.push_back(o.user_id);
        auto users = d.users->FindByIDs(ids);
        if (!users.ok()) {
          if (company) return WriteError(c, Err(s, kInternal, users.error().message));
          TLOG_WARNING << "[GetPackageJobs] find user by ids error = " << users.error().message;
        } else {
          if (split->upload)
            if (auto u = users->find(split->upload->user_id); u != users->end()) sender = u->second.user_name;
          for (const PackageJob& o : split->jobs)
            if (auto u = users->find(o.user_id); u != users->end()) {
              if (recipients.is_null()) recipients = ojson::array();
              recipients.push_back(u->second.user_name);
            }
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
  WriteOrdered(c, {{"total", jobs->total}, {"package_jobs", std::move(list)}});
}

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
    ojson own = {{"file", nullptr}, {"package", nullptr}, {"workspace", nullptr}};
    TaskFigures fig;
    auto tasks = JobTasks(d, j.user_id, j.package_id, j.file_id, j.operation);
    if (tasks.ok()) fig = Figures(tasks->items);
    else
      TLOG_WARNING << Line(s, std::string(company ? "[GetFileJobs] find task error = " : "[GetFileJobs] find tasks error = ") +
                                  tasks.error().message);
    std::string sender;
    ojson recipients = nullptr, user = nullptr;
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
      user = JobUser(d, s, j.user_id, false);
      auto f = d.files->GetByID(j.file_id);
      if (!f.ok()) {
        TLOG_WARNING << Line(s, "[GetFileJobs] get file by id error = " + f.error().message);
        return;
      }
      own["file"] = NewFile(*f);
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

void BindDataViewRoutes(const http::RouterGroup& g, Runtime& rt, ScopeOf scope) {
  auto deps = std::make_shared<DataViewDeps>(NewDataViewDeps(rt.tarni_db, rt.report_db, rt.transfer.get()));
  auto view = [deps, scope](void (*core)(http::Context&, const DataViewDeps&, const ConsoleScope&)) {
    return http::HandlersChain{[deps, scope, core](http::Context& c) { core(c, *deps, scope(c)); }};
  };
  g.GET("/tarni/transfer_tasks", view(&GetTransferTasks));
  g.GET("/tarni/packages", view(&GetPackages));
  g.GET("/tarni/packages/:id", view(&GetPackage));
  g.DELETE("/tarni/packages", view(&DeletePackages), {.max_body_bytes = http::kListBodyBytes});
  g.GET("/tarni/packages/:id/files", view(&GetPackageFiles));
  g.GET("/tarni/files/:id", view(&GetFile));
  g.GET("/tarni/package_jobs", view(&GetPackageJobs));
  g.GET("/tarni/file_jobs", view(&GetFileJobs));
}

}  // namespace tarni::admin::console
