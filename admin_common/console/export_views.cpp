/*
 * Starts, reads and cancels export tasks for both consoles on top of one process-wide Background.
 * A start request passes the role check and the body checks, then goes to the use case, which
 * returns the task id sent to the client. With that id, later requests read progress from the
 * state repository or set the cancel flag on the task held in the store. The scope is worked out
 * anew for each request and decides whether the role and company limits apply.
 */
#include "admin_common/console/export_views.h"

#include <chrono>

#include "admin_common/console/frame.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

// Only the first call's `rt` is used; later calls return the same object. The use case keeps raw
// pointers to its sibling members, so the Background must stay at one address. The worker starts
// last, once everything its callback and the use case rely on exists.
Background& BackgroundOf(Runtime& rt) {
  static std::once_flag once;
  static Background* bg = nullptr;
  std::call_once(once, [&] {
    bg = new Background();  // lives for the process: runners may still hold it at exit
    bg->worker = std::make_unique<WorkProcess>(WorkProcess::Options{
        .run_export = [](ExportMessage m) { RunExport(bg->store, std::move(m)); }});
    bg->exports = std::make_unique<ExportUseCase>(rt.tarni_db, &bg->states, &bg->store, bg->worker.get());
    bg->worker->Start();
  });
  return *bg;
}

namespace {

// The caller may use the company console's export views.
bool RoleRefused(http::Context& c, const ConsoleScope& scope) {
  // Returns true when the refusal has already been written, so the caller must return at once. The
  // system console is not role-checked; on the company console role 2 or 3 passes, and role 1, for
  // example, gets kForbidden.
  if (!scope.company_console()) return false;
  if (scope.company_role() == 2 || scope.company_role() == 3) return false;
  WriteError(c, scope.errors->Get(kForbidden));
  return true;
}

bool TypeRefused(http::Context& c, const ConsoleScope& scope, const std::string& key) {
  WriteError(c, scope.errors->Get(kInvalidParam).With(BindError{400, "type error: " + key}.Text()));
  return true;
}

}  // namespace

void StartExport(http::Context& c, Background& bg, const ConsoleScope& scope, ExportKind kind) {
  if (RoleRefused(c, scope)) return;
  Body b;
  if (!BindOrAnswer(c, *scope.errors, &b)) return;
  if (!b.fields.is_object()) {
    TypeRefused(c, scope, "body");
    return;
  }
  JobQuery q;
  q.base.limit = -1;
  q.base.offset = -1;
  // With no times in the body the range runs from the epoch up to now, in seconds.
  int64_t beg = 0, timeoffset = 0;
  int64_t end = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing or null key keeps its default. Anything but a JSON integer is refused, so both 1.5
  // and "5" end the request with a type error naming the key.
  for (auto [key, out] : {std::pair{"beg", &beg}, {"end", &end}, {"timeoffset", &timeoffset}, {"transmission_type", &q.transmission_type}}) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number_integer()) return (void)TypeRefused(c, scope, key);
    *out = v->get<int64_t>();
  }
  q.base.beg = utils::db::TimePoint(std::chrono::seconds(beg));
  q.base.end = utils::db::TimePoint(std::chrono::seconds(end));
  std::string company;
  if (!b.Text("company", &company)) return (void)TypeRefused(c, scope, "company");
  if (!b.Text("workspace", &q.workspace_id)) return (void)TypeRefused(c, scope, "workspace");
  // Missing or null `users` leaves the list empty, while one element that is not a string refuses
  // the whole request.
  if (const nlohmann::json* users = b.Find("users"); users != nullptr && !users->is_null()) {
    if (!users->is_array()) return (void)TypeRefused(c, scope, "users");
    for (const auto& u : *users) {
      if (!u.is_string()) return (void)TypeRefused(c, scope, "users");
      q.user_ids.push_back(u.get<std::string>());
    }
  }
  // The company console exports only the caller's company, whatever the body names.
  q.company_id = scope.company_console() ? scope.company_id : company;
  // `timeoffset` travels beside the query and does not shift `beg` or `end`.
  auto id = kind == ExportKind::kPackageJobs ? bg.exports->ExportPackageJobs(scope.export_dir, q, timeoffset)
                                             : bg.exports->ExportFileJobs(scope.export_dir, q, timeoffset);
  if (!id.ok()) {
    TLOG_ERROR << "[Export] not started: " << id.error().message;
    // A state that cannot be stored is the store's failure; any other is internal.
    const int64_t code = id.error().code == kDatabase ? kDatabase : kInternal;
    return WriteError(c, scope.errors->Get(code).With(id.error().message));
  }
  WriteJson(c, {{"export_task_id", *id}});
}

void GetExportTask(http::Context& c, Background& bg, const ConsoleScope& scope) {
  if (RoleRefused(c, scope)) return;
  const std::string key = ExportStateKey(c.req.Param("id"));
  TLOG_INFO << "[cache key]：" << key;
  auto s = bg.states.Get(key);
  // Not-found is let through here so that the check below gives it the same 404 as another
  // company's task.
  if (!s.ok() && !s.error().Is(utils::ErrorKind::kNotFound)) {
    TLOG_ERROR << "[GetExportTask] " << key << ": " << s.error().message;
    return WriteError(c, scope.errors->Get(kDatabase).With(s.error().message));
  }
  // Another company's export reads as one that does not exist.
  if (!s.ok() || (scope.company_console() && s->CompanyID != scope.company_id))
    return WriteError(c, ConsoleError{404, kNotFound, "task id not exist!"});
  WriteJson(c, s->Reply());
}

void CancelExportTask(http::Context& c, Background& bg, const ConsoleScope& scope) {
  if (RoleRefused(c, scope)) return;
  auto r = bg.store.Find(c.req.Param("id"));
  if (scope.company_console()) {
    // An unknown id and another company's task get the same answer. On the system console an
    // unknown id skips the flag and still gets the empty reply.
    if (r == nullptr || r->CompanyID != scope.company_id) return WriteError(c, scope.errors->Get(kNotFound));
  }
  // This only raises the flag; the reply does not wait for the export to stop.
  if (r != nullptr) r->Cancel.store(true);
  WriteEmpty(c);
}

void BindExportRoutes(RouteSet& g, Background& bg, ScopeOf scope) {
  // The handlers outlive this call, so they copy the pointer and `scope` instead of referring to
  // the parameters. `bg` must live as long as the routes.
  Background* b = &bg;
  g.POST("/tarni/package_jobs/export", {[b, scope](http::Context& c) {
           StartExport(c, *b, scope(c), ExportKind::kPackageJobs);
         }});
  g.POST("/tarni/file_jobs/export", {[b, scope](http::Context& c) {
           StartExport(c, *b, scope(c), ExportKind::kFileJobs);
         }});
  g.GET("/tarni/export_tasks/:id", {[b, scope](http::Context& c) { GetExportTask(c, *b, scope(c)); }});
  g.DELETE("/tarni/export_tasks/:id", {[b, scope](http::Context& c) { CancelExportTask(c, *b, scope(c)); }});
}

}  // namespace tarni::admin::console
