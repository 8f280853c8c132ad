#pragma once
// The archive save folder of a workspace, from [archive] save_format: a
// comma-separated list of segment names whose levels never decrease:
//   company_id, company_name (1), workspace_id, workspace_name (2),
//   user_id, package_id (3).
// The folder is the segments' values joined with "/". Every value must be
// exactly one folder name (no "/", "\\", NUL, "." or ".."), so that a
// request cannot name a folder outside its own workspace's archive; the
// company and workspace values must not be empty, for the same reason.
#include <string>

#include "utils/utils/status/status.h"

namespace tarni::zone::service {

struct SaveFolderValues {
  std::string company_id, company_name, workspace_id, workspace_name, user_id, package_id;
};

// `level_limit` 0: every segment; otherwise the segments up to that level
// (2: the workspace's root folder). Errors are kInvalidArgument.
utils::Result<std::string> GetArchivedSaveFolder(const std::string& save_format, int level_limit,
                                                 const SaveFolderValues& v);

// Start-up check of the setting: "" when usable, else why not: a segment
// that is not in the table, a level below an earlier one, or no company or
// workspace segment at all (every company's archive in one tree).
std::string CheckSaveFormat(const std::string& save_format);

}  // namespace tarni::zone::service
