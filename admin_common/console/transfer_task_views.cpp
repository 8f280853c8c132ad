// GET /tarni/transfer_tasks: the transfer tasks of the scope, with their extras.
#include "admin_common/console/data_views.h"

#include "admin_common/console/data_view_parts.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console {

using namespace data_views;  // the pieces the data views share

// Reads the filters, loads the page of tasks, then fills one extras entry per task before the list
// is written. The with_ flags are parsed after the tasks are loaded, so a malformed one is refused
// only once that query has succeeded.
void GetTransferTasks(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  TransferTasksQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  // Without a page the limit and offset keep the query's defaults.
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  // The company is taken from the scope; no query parameter is read for it here.
  q.company_id = s.company_id;
  q.user = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  // An empty op leaves the operation filter at its default, and anything but "u" or "d" is
  // refused.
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
  // extras[i] belongs to tasks->items[i], so the two must keep the same order and length. Entries
  // left untouched stand for tasks without extras.
  std::vector<TaskExtras> extras(tasks->items.size());

  auto with_extra = ParseStrictBool(c.req.Query("with_extra"), &perr);
  if (!with_extra) return WriteError(c, Err(s, kInvalidParam, perr));
  if (*with_extra) {
    // The lookups run for each task, so their number grows with the page. A file, package or
    // workspace that cannot be loaded is logged and left unset, and the task is still listed.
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
      // One cache read per task, with the task's id as the field of the hash.
      auto v = appkit::cache::DoHGetJson(kTaskCacheHash, tasks->items[i].id);
      // Absent or undecodable: the task is not in the transfer service's cache (rate 0).
      if (!v.ok() || !v->is_object()) continue;
      // Key case is ignored, so "Bitrate" and "bitrate" both match. A value that is not an integer
      // is passed over and the rate keeps its default.
      for (auto it = v->begin(); it != v->end(); ++it)
        if (http::EqualsIgnoreCase(it.key(), "bitrate") && it->is_number_integer()) extras[i].rt_bitrate = it->get<int64_t>();
    }
  }
  ojson list = ojson::array();
  for (size_t i = 0; i < tasks->items.size(); ++i) list.push_back(NewTransferTask(tasks->items[i], extras[i]));
  // The total is the one the repository reported, not the length of the list built here.
  WriteOrdered(c, {{"total", tasks->total}, {"tasks", std::move(list)}});
}

}  // namespace tarni::admin::console
