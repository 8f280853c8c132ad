#pragma once
// The JSON message records that the transfer service, the zones, the nodes
// and the archive programs exchange, and the records the transfer service
// reads from the manager. Readers match keys without regard to case, ignore
// unknown keys and leave missing keys at their zero value; writers write the
// keys listed in each record's field list, in that order.
//
//   msg::UploadReq req;
//   req.task_id = id; req.file.id = file_id; req.size = bytes;
//   std::string body = json::Encode(req);     // {"manage_center_codename":..,"file":{"Id":..},..,"Size":..}
//   std::vector<msg::TaskState> states;
//   if (auto e = json::Decode(text, states); !e.ok()) ... e.message ...
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "utils/utils/json/json.h"
#include "wire/manager/records.h"
#include "wire/transfer/time_text.h"

namespace tarni::transfer::msg {

namespace json = tarni::utils::json;

// Permission codes the transfer service asks the manager about.
inline constexpr const char* kPermCreatePackage = "001001";
inline constexpr const char* kPermEditPackage = "001002";
inline constexpr const char* kPermViewPackages = "001010";
inline constexpr const char* kPermRetrieveArchive = "001013";

// A flag that peers write either as a JSON boolean or as the integer 0/1 (the
// manager writes integers). Written as the integer 0 or 1.
struct IntBool {
  bool value = false;
  IntBool() = default;
  IntBool(bool v) : value(v) {}  // NOLINT: a plain flag
  operator bool() const { return value; }  // NOLINT
};

// ------------------------------------------------------------ workspace

struct UserInfo {
  std::string id, name, pic_url;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("pic_url", s.pic_url);
  }
};

struct ProjectStat {
  int64_t members_num = 0, admins_num = 0, users_num = 0, packages_num = 0, files_num = 0, files_num_file = 0,
          files_num_dir = 0, files_num_dir_blank = 0;
  uint64_t total_size = 0;
  TARNI_JSON(s, f) { wire::manager::DescribeProjectStat(s, f, "admins_num", s.admins_num); }
};

// The workspace as the manager describes it. The flag that lets packages
// set their own expiry is written as the boolean "all_pkg_level_expiration"
// (the key the zone and the node read). It is read from that key and from
// "allow_pkg_level_expiration", which the manager writes as the integer 0
// or 1; either key may hold an integer or a boolean.
struct Project {
  std::string id, name, description, zone_id, zone_name;
  int64_t pkg_expire = 0;
  int64_t pkg_expire_after_download = 0;
  IntBool allow_pkg_level_expiration;
  int64_t max_segs_num = 0;
  uint64_t min_seg_size = 0;
  uint64_t max_seg_size = 0;
  uint64_t max_upload_bandwidth = 0;
  uint64_t max_download_bandwidth = 0;
  int64_t save_mode = 0;
  UserInfo creater;
  int64_t create_at = 0;
  ProjectStat stat;
  std::string company_id, company_name;
  TARNI_JSON(s, f) {
    wire::manager::DescribeProjectNames(s, f);
    f("pkg_expire", s.pkg_expire);
    f("pkg_expire_after_download", s.pkg_expire_after_download);
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(s)>>) {
      f("all_pkg_level_expiration", s.allow_pkg_level_expiration.value);
    } else {
      f("all_pkg_level_expiration", s.allow_pkg_level_expiration);
      f("allow_pkg_level_expiration", s.allow_pkg_level_expiration);
    }
    wire::manager::DescribeProjectLimits(s, f);
    f("creater", s.creater);
    f("create_at", s.create_at);
    f("stat", s.stat);
    f("company_id", s.company_id);
    f("company_name", s.company_name);
  }
};

// ------------------------------------------------------------ files

struct FileProfile {
  std::string name;
  uint64_t size = 0;
  int64_t type = 0;
  std::string path, abs_path;
  int64_t mode = 0;
  int64_t composition = 0;
  uint64_t origin_size = 0;
  int64_t encryption_type = 0;
  uint32_t encryption_block_size = 0;
  std::string digest_method, digest;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("size", s.size);
    f("type", s.type);
    f("path", s.path);
    f("abs_path", s.abs_path);
    f("mode", s.mode);
    f("composition", s.composition);
    f("origin_size", s.origin_size);
    f("encryption_type", s.encryption_type);
    f("encryption_block_size", s.encryption_block_size);
    f("digest_method", s.digest_method);
    f("digest", s.digest);
  }
};

// Untagged: the keys are the field names; the profile's keys sit at this level.
struct FileInfo {
  std::string id;
  FileProfile profile;
  std::string package_id, project_id, storage;
  int64_t storage_mode = 0;
  int64_t num_segs = 0;
  uint64_t seg_avg_size = 0;
  int64_t seg_start_no = 0;
  TARNI_JSON(s, f) {
    f("Id", s.id);
    f.Embed(s.profile);
    f("PackageId", s.package_id);
    f("ProjectId", s.project_id);
    f("Storage", s.storage);
    f("StorageMode", s.storage_mode);
    f("NumSegs", s.num_segs);
    f("SegAvgSize", s.seg_avg_size);
    f("SegStartNo", s.seg_start_no);
  }
};

// ------------------------------------------------------------ transfers

struct BaseTask {
  std::string manage_center_codename, task_id, user_id;
  FileInfo file;
  uint64_t max_bitrate = 0;
  std::vector<std::string> segments;
  int64_t ubex_backend = 0;
  Project project;
  TARNI_JSON(s, f) {
    f("manage_center_codename", s.manage_center_codename);
    f("task_id", s.task_id);
    f("user_id", s.user_id);
    f("file", s.file);
    f("max_bitrate", s.max_bitrate);
    f("segments", s.segments);
    f("ubex_backend", s.ubex_backend);
    f("project", s.project);
  }
};

struct UploadReq : BaseTask {
  uint64_t size = 0;
  std::string last_storage_url, storage_name;
  int64_t save_mode = 0;
  std::string archive_save_folder;
  TARNI_JSON(s, f) {
    BaseTask::Describe(s, f);
    f("Size", s.size);
    f("last_storage_url", s.last_storage_url);
    f("storage_name", s.storage_name);
    f("save_mode", s.save_mode);
    f("archive_save_folder", s.archive_save_folder);
  }
};

struct DownloadReq : BaseTask {
  std::string uploader_id;
  TARNI_JSON(s, f) {
    BaseTask::Describe(s, f);
    f("UploaderId", s.uploader_id);
  }
};

struct TaskRsp {
  std::string task_id;
  uint64_t max_bitrate = 0;
  std::string host;
  int64_t port = 0;
  std::string token, storage_url;
  int64_t ubex_backend = 0;
  TARNI_JSON(s, f) {
    f("task_id", s.task_id);
    f("max_bitrate", s.max_bitrate);
    f("host", s.host);
    f("port", s.port);
    f("token", s.token);
    f("storage_url", s.storage_url);
    f("ubex_backend", s.ubex_backend);
  }
};

struct UbexTestTaskReq : BaseTask {
  int64_t operation = 0;
  uint64_t max_bytes = 0;
  uint32_t max_duration = 0;  // seconds; 0 leaves the node's default
  TARNI_JSON(s, f) {
    BaseTask::Describe(s, f);
    f("operation", s.operation);
    f("max_bytes", s.max_bytes);
    f("max_duration", s.max_duration);
  }
};

struct UbexTestTaskRsp : TaskRsp {
  int64_t operation = 0;
  uint64_t max_bytes = 0;
  uint32_t max_duration = 0;
  TARNI_JSON(s, f) {
    TaskRsp::Describe(s, f);
    f("operation", s.operation);
    f("max_bytes", s.max_bytes);
    f("max_duration", s.max_duration);
  }
};

// One progress report of a task, or of one of its segments when segment_id is set.
struct TaskState {
  std::string manage_center_codename, task_id, file_id;
  int64_t state = 0;
  std::string segment_id;
  uint64_t traffic = 0, bitrate = 0, bytes = 0, accu_bytes = 0, total_bytes = 0, total_traffic = 0;
  int64_t timestamp = 0;
  std::string storage_name;
  int64_t operation = 0;
  TARNI_JSON(s, f) {
    f("manage_center_codename", s.manage_center_codename);
    f("task_id", s.task_id);
    f("file_id", s.file_id);
    f("state", s.state);
    f("segment_id", s.segment_id);
    f("traffic", s.traffic);
    f("bitrate", s.bitrate);
    f("bytes", s.bytes);
    f("accu_bytes", s.accu_bytes);
    f("total_bytes", s.total_bytes);
    f("total_traffic", s.total_traffic);
    f("timestamp", s.timestamp);
    f("storage_name", s.storage_name);
    f("operation", s.operation);
  }
  bool IsWholeTask() const { return segment_id.empty(); }
  // "[task_id: %s, file_id: %s, seg_id: %s, state: %d, bitrate: %d, accu_bytes: %d,
  //   total_bytes: %d, traffic: %d, total_traffic: %d, timestamp: %d, operation: %d]"
  std::string String() const;
};

// ------------------------------------------------------------ retrieve and archive

struct RetrieveFilesReq {
  std::string project_id, project_name, company_id, company_name;
  std::vector<std::string> file_paths;
  bool encryption = false;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("project_name", s.project_name);
    f("company_id", s.company_id);
    f("company_name", s.company_name);
    f("file_paths", s.file_paths);
    f("encryption", s.encryption);
  }
};

struct AppendFile {
  FileInfo info;
  std::vector<std::string> paths;
  TARNI_JSON(s, f) {
    f("info", s.info);
    f("paths", s.paths);
  }
};

struct RetrieveReq {
  std::vector<AppendFile> files;
  uint64_t size = 0;
  std::string user_id, package_id, cur_dir;
  Project project;
  TARNI_JSON(s, f) {
    f("files", s.files);
    f("size", s.size);
    f("user_id", s.user_id);
    f("package_id", s.package_id);
    f("cur_dir", s.cur_dir);
    f("project", s.project);
  }
};

struct RetrieveReadyInfo {
  std::string user_id;
  std::vector<AppendFile> append_files;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("append_files", s.append_files);
  }
};

struct FileSegment {
  std::string id;
  uint64_t size = 0;
  int64_t upload_state = 0;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("size", s.size);
    f("upload_state", s.upload_state);
  }
};

struct SegmentInfo {
  AppendFile append_file;
  std::vector<FileSegment> segments;
  TARNI_JSON(s, f) {
    f("append_file", s.append_file);
    f("segments", s.segments);
  }
};

struct SliceReq {
  std::vector<SegmentInfo> segment_infos;
  std::string user_id;
  TARNI_JSON(s, f) {
    f("segment_infos", s.segment_infos);
    f("user_id", s.user_id);
  }
};

struct NotifyFileArchivedReq {
  std::string user_id, file_id;
  bool instant_removal = false;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("file_id", s.file_id);
    f("instant_removal", s.instant_removal);
  }
};

struct FSObject {
  std::string name, path;
  bool is_folder = false;
  uint64_t size = 0;
  Rfc3339Time date;
  std::string user;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("path", s.path);
    f("is_folder", s.is_folder);
    f("size", s.size);
    f("date", s.date);
    f("user", s.user);
  }
};

struct GetRetrieveFileListRsp {
  std::vector<FSObject> files;
  int64_t total_num = 0;
  TARNI_JSON(s, f) {
    f("files", s.files);
    f("total_num", s.total_num);
  }
};

// One stored copy in archive storage, untagged. PackageId and ProjectId
// travel only in messages.
struct StorageFile {
  int64_t id = 0;
  std::string file_id, package_id, project_id, path;
  uint64_t size = 0;
  std::string user_id;
  Rfc3339Time created_at, updated_at, deleted_at;
  TARNI_JSON(s, f) {
    f("Id", s.id);
    f("FileId", s.file_id);
    f("PackageId", s.package_id);
    f("ProjectId", s.project_id);
    f("Path", s.path);
    f("Size", s.size);
    f("UserId", s.user_id);
    f("CreatedAt", s.created_at);
    f("UpdatedAt", s.updated_at);
    f("DeletedAt", s.deleted_at);
  }
};

// Copies made; MntPath followed directly by a copy's Path is its full path.
struct StorageFileAndMntPath {
  std::string mnt_path;
  std::vector<StorageFile> storage_files;
  TARNI_JSON(s, f) {
    f("MntPath", s.mnt_path);
    f("StorageFiles", s.storage_files);
  }
};

struct MongoStorageFile {
  uint64_t total_size = 0;
  std::vector<StorageFile> result;
  TARNI_JSON(s, f) {
    f("TotalSize", s.total_size);
    f("Result", s.result);
  }
};

// An event of a file from a node or the archive consumer, untagged.
struct TransferNotification {
  std::string ev_type, user_id, package_id, file_id;
  int64_t err_no = 0;
  std::string err_msg;
  TARNI_JSON(s, f) {
    f("EvType", s.ev_type);
    f("UserId", s.user_id);
    f("PackageId", s.package_id);
    f("FileID", s.file_id);
    f("Errno", s.err_no);
    f("Errmsg", s.err_msg);
  }
};

// ------------------------------------------------------------ re-index

struct ReindexFile {
  std::string mnt_path, file_path;
  bool is_folder = false;
  TARNI_JSON(s, f) {
    f("mnt_path", s.mnt_path);
    f("file_path", s.file_path);
    f("is_folder", s.is_folder);
  }
  // "[mnt_path: %s, file_path: %s, is_folder: %v]"
  std::string String() const;
};

// A JSON list of ReindexFile.
struct ReindexFiles : std::vector<ReindexFile> {
  using std::vector<ReindexFile>::vector;
  // "ReindexFiles: [count %d, folderCount: %d]"
  std::string String() const;
};

struct ReindexArchivedFilesReq {
  ReindexFiles files;
  TARNI_JSON(s, f) { f("files", s.files); }
};

struct ReindexByWorkspacesReq {
  std::vector<std::string> workspace_ids;
  TARNI_JSON(s, f) { f("workspace_ids", s.workspace_ids); }
};

struct ReindexArchivedFileCallbackReq {
  ReindexFile file;
  bool exists = false;
  std::string error_string;
  TARNI_JSON(s, f) {
    f("file", s.file);
    f("exists", s.exists);
    f("error_string", s.error_string);
  }
  // "[file: %s, exists: %v, error: %s]" with the file's text form.
  std::string String() const;
};

// A JSON list of ReindexArchivedFileCallbackReq.
struct ReindexArchivedFileCallbackReqs : std::vector<ReindexArchivedFileCallbackReq> {
  using std::vector<ReindexArchivedFileCallbackReq>::vector;
  // The elements' texts joined by ", ".
  std::string String() const;
};

struct ReindexArchivedFilesCallbackReq {
  ReindexArchivedFileCallbackReqs results;
  TARNI_JSON(s, f) { f("results", s.results); }
};

// ------------------------------------------------------------ private routes

// The answer of project/:id/busy: whether a task of the workspace moves.
struct ProjectBusyRsp {
  bool busy = false;
  TARNI_JSON(s, f) { f("busy", s.busy); }
};

// ------------------------------------------------------------ manager records

// The zone and user answers are the manager's records (wire/manager).
using ZoneA = wire::manager::ZoneA;
using UserInfoEx = wire::manager::UserAnswer;

// A member's permission as the manager writes it: the role (0 creator, 1
// administrator, 2 member) under "role"; operation 0 both directions, 1
// upload only, 2 download only.
struct ProjectPermission {
  int64_t role = 0;
  int64_t operation = 0;
  uint64_t upload_max_bps = 0, download_max_bps = 0;
  TARNI_JSON(s, f) { wire::manager::DescribeMemberPermission(s, f); }
};

struct GetProjectPermissionRsp : wire::manager::MemberCheckAnswer<ProjectPermission> {
  bool Has(std::string_view code) const;
};

// ------------------------------------------------------------ package records

struct PackageState {
  UserInfo user;
  int64_t start_time = 0, finish_time = 0;
  uint64_t finished_size = 0;
  int64_t finished_times = 0;
  int64_t state = 0;
  TARNI_JSON(s, f) {
    f("user", s.user);
    f("start_time", s.start_time);
    f("finish_time", s.finish_time);
    f("finished_size", s.finished_size);
    f("finished_times", s.finished_times);
    f("state", s.state);
  }
};
using TransferState = PackageState;

struct PackageExpiration {
  int64_t expires = 0, expires_after_download = 0;
  int64_t expire_at = 0;  // left out when 0
  TARNI_JSON(s, f) {
    f("expires", s.expires);
    f("expires_after_download", s.expires_after_download);
    f("expire_at", s.expire_at, json::kOmitEmpty);
  }
};

struct PackageDeletion {
  std::string deleted_by;
  int64_t deleted_at = 0;
  std::string deleted_by_name;
  int64_t real_delete_expires = 0, real_delete_expires_at = 0;
  TARNI_JSON(s, f) {
    f("deleted_by", s.deleted_by);
    f("deleted_at", s.deleted_at);
    f("deleted_by_name", s.deleted_by_name);
    f("real_delete_expires", s.real_delete_expires);
    f("real_delete_expires_at", s.real_delete_expires_at);
  }
};

struct PackageDisable {
  std::string by;
  int64_t at = 0;
  std::string by_name;
  TARNI_JSON(s, f) {
    f("by", s.by);
    f("at", s.at);
    f("by_name", s.by_name);
  }
};

// A package as package notifications and the API answers carry it.
struct Package {
  std::string id, title, notes, project_id, project_name;
  uint64_t size = 0, origin_size = 0;
  int64_t files_num = 0, files_num_file = 0, files_num_dir = 0, files_num_dir_blank = 0;
  std::optional<PackageExpiration> expiration;
  bool is_closed = false, is_deleted = false;
  std::optional<PackageDeletion> deletion;
  bool is_read = false, is_disable = false;
  std::optional<PackageDisable> disable;
  std::optional<PackageState> state;
  std::optional<PackageState> sender;
  std::optional<std::vector<PackageState>> receivers;
  int64_t create_at = 0;
  std::string operation;
  std::optional<int64_t> job_create_at;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("title", s.title);
    f("notes", s.notes);
    f("project_id", s.project_id);
    f("project_name", s.project_name);
    f("size", s.size);
    f("origin_size", s.origin_size);
    f("files_num", s.files_num);
    f("files_num_file", s.files_num_file);
    f("files_num_dir", s.files_num_dir);
    f("files_num_dir_blank", s.files_num_dir_blank);
    f("expiration", s.expiration, json::kOmitEmpty);
    f("is_closed", s.is_closed);
    f("is_deleted", s.is_deleted);
    f("deletion", s.deletion, json::kOmitEmpty);
    f("is_read", s.is_read);
    f("is_disable", s.is_disable);
    f("disable", s.disable, json::kOmitEmpty);
    f("state", s.state, json::kOmitEmpty);
    f("sender", s.sender, json::kOmitEmpty);
    f("receivers", s.receivers);
    f("create_at", s.create_at);
    f("operation", s.operation);
    f("job_create_at", s.job_create_at);
  }
};

struct DeleteReason {
  std::optional<UserInfo> deleted_by;
  std::optional<int64_t> expired;
  std::optional<int64_t> admin;
  std::optional<UserInfo> recv_deleted_by;
  TARNI_JSON(s, f) {
    f("deleted_by", s.deleted_by);
    f("expired", s.expired);
    f("admin", s.admin);
    f("recv_deleted_by", s.recv_deleted_by);
  }
};

struct TransferError {
  std::string package_id;
  int64_t operation = 0;
  int64_t err_no = 0;
  std::string err_msg;
  TARNI_JSON(s, f) {
    f("package_id", s.package_id);
    f("operation", s.operation);
    f("errno", s.err_no);
    f("errmsg", s.err_msg);
  }
};

}  // namespace tarni::transfer::msg

namespace tarni::utils::json {

template <>
struct Codec<transfer::msg::IntBool> {
  static void Write(std::string& out, const transfer::msg::IntBool& v) { out += v.value ? '1' : '0'; }
  static std::string Read(const Value& j, transfer::msg::IntBool& v) {
    if (j.is_boolean()) {
      v.value = j.get<bool>();
      return {};
    }
    if (j.is_number_integer() || j.is_number_unsigned()) {
      v.value = j.is_number_unsigned() ? j.get<uint64_t>() != 0 : j.get<int64_t>() != 0;
      return {};
    }
    return detail::Mismatch(j, "0/1 or bool");
  }
  static bool Empty(const transfer::msg::IntBool& v) { return !v.value; }
};

// The two named lists read and write as plain JSON lists.
template <class L, class E>
struct ListCodec {
  static void Write(std::string& out, const L& v) { Codec<std::vector<E>>::Write(out, v); }
  static std::string Read(const Value& j, L& v) {
    std::vector<E> tmp;
    auto e = Codec<std::vector<E>>::Read(j, tmp);
    if (e.empty()) v.assign(std::make_move_iterator(tmp.begin()), std::make_move_iterator(tmp.end()));
    return e;
  }
  static bool Empty(const L& v) { return v.empty(); }
};
template <>
struct Codec<transfer::msg::ReindexFiles> : ListCodec<transfer::msg::ReindexFiles, transfer::msg::ReindexFile> {};
template <>
struct Codec<transfer::msg::ReindexArchivedFileCallbackReqs>
    : ListCodec<transfer::msg::ReindexArchivedFileCallbackReqs, transfer::msg::ReindexArchivedFileCallbackReq> {};

}  // namespace tarni::utils::json
