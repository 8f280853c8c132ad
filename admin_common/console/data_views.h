#pragma once
// The data views both consoles serve: packages, package deletion, package
// files and one file, transfer tasks, package-job and file-job queries. One handler core per view; a scope says whose rows the
// caller sees (a company id, or none for the system console), who he is and
// how his console writes errors and absent records. The system console binds
// the cores with an empty company id, the company console with the caller's.
#include <memory>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// The repositories and the transfer client the views read through.
struct DataViewDeps {
  std::shared_ptr<IPackageRepo> packages;
  std::shared_ptr<IFileRepo> files;
  std::shared_ptr<IPackageJobRepo> package_jobs;
  std::shared_ptr<IFileJobRepo> file_jobs;
  std::shared_ptr<IUserRepo> users;
  std::shared_ptr<IWorkspaceRepo> workspaces;
  std::shared_ptr<ICompanyRepo> companies;
  std::shared_ptr<ITaskRepo> tasks;
  rpc::TransferRPC* transfer = nullptr;  // owned by the runtime
};
// The production repositories on the platform and report databases.
DataViewDeps NewDataViewDeps(std::shared_ptr<utils::db::Database> tarni, std::shared_ptr<utils::db::Database> report,
                             rpc::TransferRPC* transfer);

// The live bit rates of running tasks: field = task id in this Redis hash.
inline constexpr const char* kTaskCacheHash = "tarni:tasks";

// The strict boolean forms ("1", "t", "T", "TRUE", "true", "True" and the
// false ones; empty is false); nullopt with `error` set for anything else.
std::optional<bool> ParseStrictBool(const std::string& text, std::string* error);

// GET "/tarni/transfer_tasks".
void GetTransferTasks(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// GET "/tarni/packages".
void GetPackages(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// GET "/tarni/packages/:id".
void GetPackage(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// GET "/tarni/packages/:id/files".
void GetPackageFiles(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// GET "/tarni/files/:id".
void GetFile(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// GET "/tarni/package_jobs" and "/tarni/file_jobs".
void GetPackageJobs(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
void GetFileJobs(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);
// DELETE "/tarni/packages".
void DeletePackages(utils::http::Context& c, const DataViewDeps& d, const ConsoleScope& s);

// Binds the eight data routes on `g`, read through `rt`'s databases and
// transfer client: transfer tasks, packages (list, one, deletion, files), one
// file and the two job queries.
void BindDataViewRoutes(RouteSet& g, Runtime& rt, ScopeOf scope);

}  // namespace tarni::admin::console
