// The data views' repositories, the strict boolean parameter and the binding
// of the data routes; each view is in its own file (package_views.cpp,
// file_views.cpp, job_views.cpp, transfer_task_views.cpp).
#include "admin_common/console/data_views.h"

#include "admin_common/console/data_records.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/runtime.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin::console {

namespace http = utils::http;

// The repositories share the one platform database; the report database goes to CompanyRepo alone,
// so it can be moved there.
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
  // A borrowed pointer: the transfer client must outlive these deps and the routes that hold them.
  d.transfer = transfer;
  return d;
}

// Compares whole strings with case, so "True" passes while "tRUE" or " 1" gives nullopt. `error`
// is written only in that failing case and must not be null then. Test the result for nullopt
// before its value, since false is also a valid answer.
std::optional<bool> ParseStrictBool(const std::string& text, std::string* error) {
  if (text.empty()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  *error = "strconv.ParseBool: parsing \"" + text + "\": invalid syntax";
  return std::nullopt;
}

void BindDataViewRoutes(RouteSet& g, Runtime& rt, ScopeOf scope) {
  auto deps = std::make_shared<DataViewDeps>(NewDataViewDeps(rt.tarni_db, rt.report_db, rt.transfer.get()));
  // Each handler holds its own copy of the shared_ptr and of `scope`, so the repositories stay
  // alive after this function returns. scope(c) runs on every request, so whose rows are seen is
  // decided per request and not at binding.
  auto view = [deps, scope](void (*core)(http::Context&, const DataViewDeps&, const ConsoleScope&)) {
    return http::HandlersChain{[deps, scope, core](http::Context& c) { core(c, *deps, scope(c)); }};
  };
  g.GET("/tarni/transfer_tasks", view(&GetTransferTasks));
  g.GET("/tarni/packages", view(&GetPackages));
  g.GET("/tarni/packages/:id", view(&GetPackage));
  // The only route here that sets a body limit of its own.
  g.DELETE("/tarni/packages", view(&DeletePackages), {.max_body_bytes = http::kListBodyBytes});
  g.GET("/tarni/packages/:id/files", view(&GetPackageFiles));
  g.GET("/tarni/files/:id", view(&GetFile));
  g.GET("/tarni/package_jobs", view(&GetPackageJobs));
  g.GET("/tarni/file_jobs", view(&GetFileJobs));
}

}  // namespace tarni::admin::console
