#pragma once
// The export views of both consoles: start a package-job or file-job export,
// read an export's state, cancel an export. One handler core per view takes
// the scope; the system console passes no company, the company console the
// caller's.
//
//   auto& bg = console::BackgroundOf(rt);     // the program's one worker and store
//   g.POST("/tarni/package_jobs/export", {[&](auto& c) { console::StartExport(c, bg, scope, ExportKind::kPackageJobs); }});
#include <memory>
#include <optional>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/console/export/export_task.h"
#include "admin_common/console/export/work_process.h"
#include "admin_common/console/runtime.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// The program's background worker, export task store, state repository and
// export use case; made and started on the first call, for the process.
struct Background {
  ExportStateRepo states;
  ExportTaskStore store;
  std::unique_ptr<WorkProcess> worker;
  std::unique_ptr<ExportUseCase> exports;
};
Background& BackgroundOf(Runtime& rt);

void StartExport(utils::http::Context& c, Background& bg, const ConsoleScope& scope, ExportKind kind);
void GetExportTask(utils::http::Context& c, Background& bg, const ConsoleScope& scope);
void CancelExportTask(utils::http::Context& c, Background& bg, const ConsoleScope& scope);

// Binds the four export routes on `g`: the two job-record exports, a task's
// progress and its cancellation, run by `bg`.
void BindExportRoutes(RouteSet& g, Background& bg, ScopeOf scope);

}  // namespace tarni::admin::console
