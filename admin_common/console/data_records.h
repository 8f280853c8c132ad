#pragma once
// Reply records of the consoles' data views (packages, files, jobs, transfer
// tasks): each writes its domain record's keys first, then its own keys, with
// times in Unix seconds. `absent` says how a console writes a nested record
// that the handler did not fill (null, or the key left out).
#include <optional>

#include <nlohmann/json.hpp>

#include "admin_common/console/replies.h"
#include "admin_common/domain/models/models.h"

namespace tarni::admin::console {

using ojson = nlohmann::ordered_json;

// The nested records of a workspace reply, each when the request asked for it.
struct WorkspaceParts {
  std::optional<ojson> creater, zone, stat, company;
};
// Workspace record: the workspace's keys, its parts, "create_at" and
// "update_at". The system console writes "creater", "zone", "stat",
// "company" (null when not filled); the company console writes "creater",
// "stat", "zone", "company", each only when filled.
ojson NewWorkspace(const Workspace& w, const WorkspaceParts& parts, Absent absent);
// The same with "company" only (the data views).
ojson NewWorkspace(const Workspace& w, const std::optional<ojson>& company, Absent absent);
// Company record of the system console.
ojson NewCompany(const Company& c);
// Package record: the row's keys, its four times, "workspace" (null when not
// given) and "expiration" null. `with_downloadable` false leaves
// "downloadable_at" at 0 (the one-package view).
ojson NewPackage(const Package& p, const std::optional<ojson>& workspace, bool with_downloadable = true);
// File record: the row's keys, "package", "workspace" (null when not given), "create_at".
ojson NewFile(const File& f, const std::optional<ojson>& package = std::nullopt,
              const std::optional<ojson>& workspace = std::nullopt);
// Package job record: "user" as given (null when not), "disable", the two
// times (0 when unset), "create_at" and "finished_size".
ojson NewPackageJob(const PackageJob& j, const std::optional<ojson>& user, int64_t finished_size = 0);
// File job record: "user" as given (null when not) and its four times.
ojson NewFileJob(const FileJob& j, const std::optional<ojson>& user);
// Transfer task record; "user", "file", "package", "workspace" null unless given.
struct TaskExtras {
  int64_t rt_bitrate = 0;
  std::optional<ojson> user, file, package, workspace;
};
ojson NewTransferTask(const TransferTask& t, const TaskExtras& extras);

// Unix seconds of a stored time, 0 when never set.
int64_t UnixOrZero(const std::optional<TimePoint>& t);

}  // namespace tarni::admin::console
