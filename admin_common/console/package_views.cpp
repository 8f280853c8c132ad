// The package views: the list, one package and the deletion of packages.
#include "admin_common/console/data_views.h"

#include <map>

#include "admin_common/console/data_view_parts.h"

namespace tarni::admin::console {

using namespace data_views;  // the pieces the data views share

namespace {

// These values of deleted_by name a cause and not a user, so GetPackages skips the user lookup for
// them. Every other value is taken as a user id.
bool IsFixedDeleter(const std::string& by) {
  return by == "admin" || by == "manager" || by == "expires_after_download" || by == "expires";
}

// The sum of the finished sizes of the package's file jobs: the upload file
// jobs (`user_id` empty) or one receiver's download file jobs.
int64_t FinishedSize(const DataViewDeps& d, const ConsoleScope& s, const std::string& package_id,
                     const std::string& user_id, const std::string& tag) {
  // The sum is best effort: a failed file search gives 0 and a file whose job cannot be read adds
  // nothing, each with a warning. A size in a reply can therefore be lower than the real one, but
  // never fails the request.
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
      // Operation 1 selects upload jobs and 2 download jobs, here and in the package job lookups
      // below. A lookup that succeeds without an upload job is treated like a failed one.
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

}  // namespace

void GetPackages(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  PackageQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  // Without paging parameters the query keeps its own default limit and offset.
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  q.filter = c.req.Query("filter");
  // The company comes from the caller's scope and not from the request, so no query parameter can
  // change it.
  q.company_id = s.company_id;
  q.workspace_id = c.req.Query("ws");
  if (!q.workspace_id.empty()) {
    auto w = d.workspaces->GetByID(q.workspace_id);
    if (!w.ok()) {
      // An unknown workspace is refused with its own error number instead of giving an empty list;
      // other lookup failures are database errors.
      if (IsNotFound(w.error())) return WriteError(c, Err(s, 300));
      return WriteError(c, Err(s, kDatabase, w.error().message));
    }
  }
  q.user_id = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  if (!op.empty()) {
    // An operation only has a meaning for one user, so op without user is refused, while user
    // without op is accepted.
    if (q.user_id.empty()) return WriteError(c, Err(s, kInvalidParam, "op should be with user id"));
    q.operation = ParseOp(op);
    if (!q.operation) return WriteError(c, Err(s, kInvalidParam, "unknown op"));
  }
  if (const std::string& del = c.req.Query("del"); !del.empty()) q.is_deleted = ParseFlag(del);
  const std::string& order = c.req.Query("order_by");
  // Both create_at forms are accepted before the general rule is asked; any other key must pass
  // PackageOrderRule.
  if (!order.empty() && order != "-create_at" && order != "create_at" &&
      !ValidateOrderKeys(PackageOrderRule(), {order}).ok())
    return WriteError(c, Err(s, kInvalidParam, "invalid param"));
  // The system console always passes one key (empty: newest first); the
  // company console only a given one (none: oldest first).
  if (!s.company_console() || !order.empty()) q.base.orders = {order};
  auto found = d.packages->Find(&q);
  if (!found.ok()) return WriteError(c, Err(s, kInternal, found.error().message));

  const bool with_ws = ParseFlag(c.req.Query("with_ws"));
  // The company is nested in the workspace object, so with_company has no effect unless with_ws is
  // set too.
  const bool with_company = !s.company_console() && ParseFlag(c.req.Query("with_company"));
  const bool with_sender = ParseFlag(c.req.Query("with_sender"));
  const bool with_receiver = ParseFlag(c.req.Query("with_receiver"));
  const bool with_state = ParseFlag(c.req.Query("with_state"));
  // Only the company console logs with this text. The system console passes its own wording at
  // each call, so the empty value is never used.
  const std::string user_log = s.company_console() ? "[GetPackages] get user error = " : "";
  std::map<std::string, std::optional<ojson>> ws_map;  // system console: one read per workspace

  ojson items = ojson::array();
  for (const Package& p : found->items) {
    // Stays unset both when the workspace was not asked for and when it no longer exists; with_ws
    // tells the two apart further down.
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
            // The company is left unset when it was not asked for, but is JSON null when it was
            // asked for and is gone.
            if (co.ok()) company = NewCompany(*co);
            else company = ojson(nullptr);
          }
          ws = NewWorkspace(*w, company, s.absent);
        }
        // A missing workspace is remembered too, as an unset value, so it is not read again. With
        // 50 packages in one workspace, the system console reads it once and the company console
        // 50 times.
        if (!s.company_console()) ws_map[p.project_id] = ws;
      }
    }
    // The search result is read through a const reference, so the deletion details are set on a
    // copy.
    Package row = p;
    if (row.is_deleted) {
      Deletion del;
      del.deleted_at = UnixOf(row.deleted_at);
      // Both times get the same value; no waiting period is added here.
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
          // Only a missing user is tolerated. Any other failure of the lookup ends the whole list
          // with a database error, and nothing collected so far is sent.
          return WriteError(c, Err(s, kDatabase, u.error().message));
        }
      }
      row.deletion = del;
    }
    ojson item = {{"package", NewPackage(row, ws)}};
    // A workspace that was asked for but not found shows as an explicit null; without with_ws this
    // line adds nothing.
    if (with_ws && !ws) item["package"]["workspace"] = nullptr;

    if (with_sender) {
      auto split = d.package_jobs->GetByPackage(p.id, 1);
      // In the list a sender that cannot be read is logged and its key left out, so one incomplete
      // package does not spoil the page. GetPackage is stricter and answers with an error.
      if (!split.ok() || !split->upload) {
        TLOG_WARNING << Line(s, std::string(s.company_console() ? "[GetPackages] get sender by package error = "
                                                                : "[GetPackages] get by package error = ") +
                                    (split.ok() ? std::string("not found") : split.error().message));
      } else {
        auto u = UserOf(d, s, split->upload->user_id,
                        s.company_console() ? user_log : std::string("[GetPackages] get user error = "));
        // The empty user id makes FinishedSize add up the upload jobs instead of a receiver's
        // downloads.
        if (u) item["sender"] = NewPackageJob(*split->upload, u, FinishedSize(d, s, p.id, "", "GetPackages"));
      }
    }
    if (with_receiver) {
      auto split = d.package_jobs->GetByPackage(p.id, 2);
      // A failed lookup is passed over without a log line. Receivers whose user cannot be read are
      // skipped, and the key is absent instead of an empty array when none remain.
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
      // The job of the user named in the request; when there is none, or the lookup fails, the
      // item simply has no job key.
      auto j = d.package_jobs->Get(q.user_id, p.id, *q.operation);
      if (j.ok()) {
        auto u = UserOf(d, s, q.user_id,
                        s.company_console() ? user_log : std::string("[GetPackages] get user by id error = "));
        item["job"] = NewPackageJob(*j, u);
        // The job is still shown when its user cannot be read, but then without a user key.
        if (!u) item["job"].erase("user");
      }
    }
    items.push_back(std::move(item));
  }
  // This check follows the search and the loop, so an error met there is answered first. It also
  // refuses the request when no package matched.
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
  // The company console must first prove ownership through the package's workspace, since the
  // package is fetched by id alone. An absent package, an absent workspace and another company's
  // package all get the same 404, so the reply does not reveal that a foreign package exists; only
  // the log does.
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
    // Kept so that with_ws can reuse it without a second read.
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
        // The system console gets the company here without asking for it, as null when it is gone.
        // The company console's workspace above carries none.
        ws = NewWorkspace(*w, co.ok() ? std::optional<ojson>(NewCompany(*co)) : std::optional<ojson>(ojson(nullptr)),
                          s.absent);
      }
    }
  }
  // Unlike in GetPackages, a workspace that was asked for but not found is not turned into an
  // explicit null.
  ojson item = {{"package", NewPackage(*p, ws, false)}};
  const std::string user_log = s.company_console() ? "[GetPackage] get user error = " : "[GetPackage] get user by id error = ";
  if (ParseFlag(c.req.Query("with_sender"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 1);
    // Only a missing job is tolerated, which leaves the sender out. Other failures, and a sender
    // whose user cannot be read, end the request.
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
  // The flag is with_receivers here but with_receiver in GetPackages; clients depend on both
  // spellings.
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
    // Here user and op matter only together with with_state, and both are required.
    if (user.empty() || op.empty()) return WriteError(c, Err(s, kInvalidParam, "state should be with userid and operation"));
    auto operation = ParseOp(op);
    if (!operation) return WriteError(c, Err(s, kInvalidParam, "invalid op"));
    auto j = d.package_jobs->Get(user, id, *operation);
    if (!j.ok()) {
      // A user without such a job makes the whole request a 404 even though the package exists,
      // whereas the list only leaves the job out.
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
  // With exceptions switched off, bad JSON comes back as a discarded value instead of being
  // thrown.
  auto body = nlohmann::json::parse(c.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_array())
    return WriteError(c, Err(s, kInvalidParam, "code=400, message=Syntax error: the body is no JSON array of package ids"));
  for (const auto& v : body) {
    // One element that is no string refuses the whole request before anything is deleted. An empty
    // array passes and reaches the transfer service as an empty list.
    if (!v.is_string())
      return WriteError(c, Err(s, kInvalidParam, "code=400, message=Unmarshal type error: expected=string, got=" +
                                                     std::string(v.type_name())));
    ids.push_back(v.get<std::string>());
  }
  if (s.company_console()) {
    std::vector<Package> found;
    for (const std::string& id : ids) {
      auto p = d.packages->GetByID(id);
      // Unknown ids are left out of the ownership check only; they still go to the transfer
      // service with the others.
      if (p.ok()) found.push_back(*p);
      else if (!IsNotFound(p.error())) return WriteError(c, Err(s, kInternal, p.error().message));
    }
    std::vector<std::string> ws_ids;
    for (const Package& p : found) ws_ids.push_back(p.project_id);
    std::map<std::string, Workspace> ws;
    // When none of the ids was found there is nothing to check, and the workspace read is skipped.
    if (!ws_ids.empty()) {
      auto got = d.workspaces->GetByIDs(ws_ids);
      if (!got.ok()) return WriteError(c, Err(s, kInternal, got.error().message));
      ws = std::move(*got);
    }
    for (const Package& p : found) {
      auto w = ws.find(p.project_id);
      // All packages are checked before the delete call, so a single foreign one, or one whose
      // workspace is gone, refuses the request and leaves the others untouched.
      if (w == ws.end() || w->second.company_id != s.company_id)
        return WriteError(c, Err(s, kInvalidParam, "package doesn't belong to the company"));
    }
  }
  if (d.transfer == nullptr) return WriteError(c, Err(s, kInternal, "no transfer service client"));
  // The company goes along for the company console only; the system console sends an empty string.
  auto r = d.transfer->DeletePackages(ids, s.CallerId(), s.company_console() ? s.company_id : "");
  // The service's refusal passes on unchanged, with its own status, code and reason. A call that
  // failed without such an answer becomes an internal error below.
  if (r.rpc) return WriteError(c, ConsoleError{r.rpc->http_code, r.rpc->code, r.rpc->reason});
  if (r.failure) {
    TLOG_ERROR << "[DeletePackages] transfer service: " << r.failure->message;
    return WriteError(c, Err(s, kInternal, r.failure->message));
  }
  WriteEmpty(c);
}

}  // namespace tarni::admin::console
