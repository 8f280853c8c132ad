/*
 * Builds one-line bracketed texts of task reports and re-index records, and looks up permission
 * codes. A callback list joins its elements' texts, each of which holds its file's text in turn.
 */
#include "wire/transfer/records.h"

#include <algorithm>

namespace tarni::transfer::msg {
namespace {
// Gives words, where std::to_string would turn a bool into 1 or 0.
const char* Flag(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string TaskState::String() const {
  // A whole-task report has an empty segment_id, so nothing follows "seg_id: "; bytes and
  // storage_name are not shown.
  std::string s = "[task_id: " + task_id + ", file_id: " + file_id + ", seg_id: " + segment_id +
                  ", state: " + std::to_string(state) + ", bitrate: " + std::to_string(bitrate) +
                  ", accu_bytes: " + std::to_string(accu_bytes) + ", total_bytes: " + std::to_string(total_bytes) +
                  ", traffic: " + std::to_string(traffic) + ", total_traffic: " + std::to_string(total_traffic) +
                  ", timestamp: " + std::to_string(timestamp) + ", operation: " + std::to_string(operation) + "]";
  return s;
}

std::string ReindexFile::String() const {
  return "[mnt_path: " + mnt_path + ", file_path: " + file_path + ", is_folder: " + Flag(is_folder) + "]";
}

std::string ReindexFiles::String() const {
  // Folders are counted in both numbers: two files and one folder give count 3, folderCount 1.
  auto folders = std::count_if(begin(), end(), [](const ReindexFile& f) { return f.is_folder; });
  return "ReindexFiles: [count " + std::to_string(size()) + ", folderCount: " + std::to_string(folders) + "]";
}

std::string ReindexArchivedFileCallbackReq::String() const {
  return "[file: " + file.String() + ", exists: " + Flag(exists) + ", error: " + error_string + "]";
}

std::string ReindexArchivedFileCallbackReqs::String() const {
  std::string s;
  for (size_t i = 0; i < size(); ++i) {
    // The separator goes before each element but the first, so an empty list gives an empty text.
    if (i) s += ", ";
    s += (*this)[i].String();
  }
  return s;
}

bool GetProjectPermissionRsp::Has(std::string_view code) const {
  // Codes must match exactly; with an empty role_detail the answer is false for every code.
  return std::find(role_detail.begin(), role_detail.end(), code) != role_detail.end();
}

}  // namespace tarni::transfer::msg
