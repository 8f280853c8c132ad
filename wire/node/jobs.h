#pragma once
// The archive, retrieve and re-index job records the node posts to the
// archive producer. The archive programs link them as they are, so the
// records' JSON keys are the ones on the wire and in the consumer's task
// files.
#include <cstdint>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "utils/utils/json/json.h"

namespace tarni::node::msg {

// The header of the node's posts to the archive producer: the key the
// producer takes jobs with ([rpc] enqueue_key there, [archive] enqueue_key
// at the node). It is a key of its own, not the installation's service key,
// which no node holds.
inline constexpr const char* kEnqueueKeyHeader = "x-tarni-enqueue-key";

// The part of an archive job that names the file.
struct TransferTask {
  std::string company_id, company_name, project_id, project_name, package_id, file_id, path;
  uint64_t size = 0;
  std::string filename, user_id;
  int composition = 0;    // 0 a plain file, 4 a bundle
  int retried_times = 0;  // raised by the consumer each time the job is queued again
  bool operator==(const TransferTask&) const = default;
  TARNI_JSON(s, f) {
    f("company_id", s.company_id);
    f("company_name", s.company_name);
    f("project_id", s.project_id);
    f("project_name", s.project_name);
    f("package_id", s.package_id);
    f("file_id", s.file_id);
    f("path", s.path);
    f("size", s.size);
    f("filename", s.filename);
    f("user_id", s.user_id);
    f("composition", s.composition);
    f("retried_times", s.retried_times);
  }
};

// The archive job: one uploaded file on its way into the archive store.
struct ArchiveData {
  std::string archive_path, archive_removal_mode, dst_path;
  bool is_unappend = false;
  std::string mnt_path, storage_type, tmp_file, tmp_folder, archive_save_folder;
  TransferTask task;
  bool operator==(const ArchiveData&) const = default;
  TARNI_JSON(s, f) {
    f("archive_path", s.archive_path);
    f("archive_removal_mode", s.archive_removal_mode);
    f("dst_path", s.dst_path);
    f("is_unappend", s.is_unappend);
    f("mnt_path", s.mnt_path);
    f("storage_type", s.storage_type);
    f("tmp_file", s.tmp_file);
    f("tmp_folder", s.tmp_folder);
    f("archive_save_folder", s.archive_save_folder);
    f.Embed(s.task);
  }
};

// The retrieve job: archived files to bring back into the node's storage.
struct RetrieveData {
  std::vector<transfer::msg::AppendFile> append_files;
  std::string cur_dir, user_id, zone_id, node_id, tmp_path, mnt_path, archive_path, storage_type,
      storage_name;
  TARNI_JSON(s, f) {
    f("append_file", s.append_files);
    f("cur_dir", s.cur_dir);
    f("user_id", s.user_id);
    f("zone_id", s.zone_id);
    f("node_id", s.node_id);
    f("tmp_path", s.tmp_path);
    f("mnt_path", s.mnt_path);
    f("archive_path", s.archive_path);
    f("storage_type", s.storage_type);
    f("storage_name", s.storage_name);
  }
};

}  // namespace tarni::node::msg
