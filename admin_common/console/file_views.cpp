// A package's files and one file, with their jobs.
#include "admin_common/console/data_views.h"

#include "admin_common/console/data_view_parts.h"

namespace tarni::admin::console {

using namespace data_views;  // the pieces the data views share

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
  // Operation 1 is the upload side. A failed lookup and a result without an upload both fall back
  // to the placeholder, so a sender entry is produced either way.
  auto fj = d.file_jobs->GetByFile(file_id, 1);
  return FileJobWithUser(d, s, fj.ok() && fj->upload ? *fj->upload : Placeholder(upload, file_id));
}

// One entry per download job: the receiver's file job or its placeholder.
ojson ReceiversOf(const DataViewDeps& d, const ConsoleScope& s, const std::string& file_id,
                  const std::vector<PackageJob>& downloads) {
  ojson out = ojson::array();
  for (const PackageJob& pj : downloads) {
    // Operation 2 is the download side, looked up by the receiver's own user id. With three
    // download jobs of which one has a file job, the array has three entries, two of them
    // placeholders.
    auto fj = d.file_jobs->Get(pj.user_id, file_id, 2);
    out.push_back(FileJobWithUser(d, s, fj.ok() ? *fj : Placeholder(pj, file_id)));
  }
  return out;
}

// The company console's test of a package's or file's workspace: absent or
// another company's answers 404/108, a failed read 500/100.
std::optional<ConsoleError> OwnWorkspace(const DataViewDeps& d, const ConsoleScope& s, const std::string& ws_id,
                                         std::optional<Workspace>* out) {
  // An empty return value means the caller may go on, not that a workspace was found: on the
  // system console a missing workspace also returns nothing and leaves `*out` empty. Callers must
  // test `*out` before using it.
  auto w = d.workspaces->GetByID(ws_id);
  if (!w.ok()) {
    if (IsNotFound(w.error())) {
      if (s.company_console()) return Err(s, kNotFound, "not found");
      return std::nullopt;
    }
    return Err(s, kInternal, w.error().message);
  }
  // This runs before `*out` is filled, so a refused workspace never reaches the caller.
  if (s.company_console() && w->company_id != s.company_id) return Err(s, kNotFound, "not found");
  *out = *w;
  return std::nullopt;
}

}  // namespace

// Checks access and parameters, reads one page of files, then adds the optional parts to each
// entry. The reply is written only at the end, so an error at any stage can still replace it
// completely.
void GetPackageFiles(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  auto p = d.packages->GetByID(c.req.Param("id"));
  if (!p.ok()) {
    if (IsNotFound(p.error())) return WriteError(c, Err(s, kNotFound, "not found"));
    return WriteError(c, Err(s, kInternal, p.error().message));
  }
  std::optional<Workspace> ws;
  // The workspace is checked before the query parameters, so another company's package reads as
  // not found even when the parameters are also wrong.
  if (auto e = OwnWorkspace(d, s, p->project_id, &ws)) return WriteError(c, *e);
  FileQuery q;
  auto page = GetPagination(c.req);
  if (page.error) return WriteError(c, Err(s, kInvalidParam, page.error->Text()));
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  // The order text comes from the client, so it must pass FileOrderRule before it is put into the
  // query.
  std::string order = c.req.Query("order_by");
  if (order.empty()) order = "id asc";
  if (!ValidateOrderKeys(FileOrderRule(), {order}).ok()) return WriteError(c, Err(s, kInvalidParam, "invalid param"));
  q.base.orders = {order};
  q.package_id = p->id;
  q.filter = c.req.Query("filter");
  q.user_id = c.req.Query("user");
  const std::string& op = c.req.Query("op");
  // `user` may stand alone as a filter, but `op` is accepted only together with it.
  if (!op.empty()) {
    if (q.user_id.empty()) return WriteError(c, Err(s, kInvalidParam, "op should be with user id"));
    q.operation = ParseOp(op);
    if (!q.operation) return WriteError(c, Err(s, kInvalidParam, "unknown op"));
  }
  auto files = d.files->Find(&q);
  if (!files.ok()) return WriteError(c, Err(s, kInternal, files.error().message));

  // Entry i belongs to `files->items[i]`. The loops below pair the two by index, so neither may be
  // reordered or filtered in between.
  std::vector<ojson> items;
  for (const File& f : files->items) items.push_back({{"file", NewFile(f)}});
  if (ParseFlag(c.req.Query("with_sender"))) {
    // The package's jobs are read once and shared by all entries; only the file jobs are looked up
    // per file. A package without an upload job is answered as kInternal, not kNotFound.
    auto split = d.package_jobs->GetByPackage(p->id, 1);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    if (!split->upload) return WriteError(c, Err(s, kInternal, "not found"));
    for (size_t i = 0; i < items.size(); ++i) items[i]["sender"] = SenderOf(d, s, files->items[i].id, *split->upload);
  }
  if (ParseFlag(c.req.Query("with_receivers"))) {
    auto split = d.package_jobs->GetByPackage(p->id, 2);
    if (!split.ok()) return WriteError(c, Err(s, kInternal, split.error().message));
    // Without download jobs the "receivers" key is left out rather than sent as an empty array.
    if (!split->jobs.empty())
      for (size_t i = 0; i < items.size(); ++i) items[i]["receivers"] = ReceiversOf(d, s, files->items[i].id, split->jobs);
  }
  if (ParseFlag(c.req.Query("with_state"))) {
    // Both values are required before the loop, which makes it valid to dereference `q.operation`
    // there.
    if (q.user_id.empty() || !q.operation)
      return WriteError(c, Err(s, kInvalidParam, "state should be with userid and operation"));
    for (size_t i = 0; i < items.size(); ++i) {
      auto fj = d.file_jobs->Get(q.user_id, files->items[i].id, *q.operation);
      if (!fj.ok()) continue;  // no job of this user on this file: no "job"
      auto u = UserOf(d, s, q.user_id,
                      s.company_console() ? "[GetPackageFiles] get userr error = " : "[GetPackageFiles] get user by id error = ");
      ojson job = NewFileJob(*fj, u);
      // A job entry drops its "user" key when the user cannot be read; sender and receiver entries
      // do not get this step.
      if (!u) job.erase("user");
      items[i]["job"] = std::move(job);
    }
  }
  const bool with_pkg = ParseFlag(c.req.Query("with_pkg"));
  // `ws` can be empty here only on the system console, and then the request for the workspace is
  // passed over without an error.
  const bool with_ws = ParseFlag(c.req.Query("with_ws")) && ws;
  ojson list = ojson::array();
  // Each entry is moved into the list, so this loop has to come after every step that still reads
  // `items`.
  for (auto& it : items) {
    if (with_pkg) it["file"]["package"] = NewPackage(*p, std::nullopt);
    if (with_ws) it["file"]["workspace"] = NewWorkspace(*ws, std::nullopt, s.absent);
    list.push_back(std::move(it));
  }
  // `total` comes from the query result and is not counted from the entries in this reply.
  WriteOrdered(c, {{"total", files->total}, {"files", std::move(list)}});
}

void GetFile(http::Context& c, const DataViewDeps& d, const ConsoleScope& s) {
  auto f = d.files->GetByID(c.req.Param("id"));
  if (!f.ok()) {
    if (IsNotFound(f.error())) return WriteError(c, Err(s, kNotFound, "not found"));
    return WriteError(c, Err(s, kInternal, f.error().message));
  }
  std::optional<Workspace> ws;
  // Only the company console needs this check, and its result serves no other purpose: `with_ws`
  // below reads the workspace again for either console.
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
    // The user must have a package job for this operation, or the request ends as not found. That
    // job also supplies the placeholder's fields if the file has no job of its own.
    auto pj = d.package_jobs->Get(user, f->package_id, *operation);
    if (!pj.ok()) {
      if (IsNotFound(pj.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      return WriteError(c, Err(s, kInternal, pj.error().message));
    }
    // Not-found is a normal outcome here: a user with a download package job but no job for this
    // file gets a placeholder in state 0. Other read errors end the request.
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
    // ReceiversOf gives an empty array when the package has no downloads; the key is then omitted,
    // as in the package's file list.
    ojson receivers = ReceiversOf(d, s, f->id, split->jobs);
    if (!receivers.empty()) item["receivers"] = std::move(receivers);
  }
  if (ParseFlag(c.req.Query("with_pkg"))) {
    // Asking for the package makes it mandatory: if it is gone, the whole request is answered as
    // not found on either console.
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
      // A missing workspace ends the request only on the company console. On the system console
      // both tests fall through and the file is returned without a "workspace" key.
      if (s.company_console() && IsNotFound(w.error())) return WriteError(c, Err(s, kNotFound, "not found"));
      if (!IsNotFound(w.error())) return WriteError(c, Err(s, kInternal, w.error().message));
    } else {
      item["file"]["workspace"] = NewWorkspace(*w, std::nullopt, s.absent);
    }
  }
  WriteOrdered(c, item);
}

}  // namespace tarni::admin::console
