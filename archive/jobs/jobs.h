#pragma once
// The consumer's jobs: archive (store an uploaded file or the files of a
// bundle and report each to the zone), retrieve (rebuild archived files into
// a node's storage, cut into segment files) and re-index (test the zone's
// index entries against the store).
//
//   JobSettings s = SettingsFromConfig(cfg);
//   StoreJobs jobs(s);
//   RunConsumerProgram(jobs);
//
// Every path taken from a job record is checked against its root before it is
// used: a record that names something outside it fails the job with its
// notice and is not retried.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "archive/app/config.h"
#include "archive/app/consumer_app.h"
#include "archive/store/adapter.h"
#include "wire/transfer/records.h"
#include "utils/utils/http/client.h"

namespace tarni::archive {

inline constexpr const char* kInstantRemoval = "INSTANT";
inline constexpr uint64_t kSliceChunkBytes = 50000000;  // decimal, not 50 MiB

// Process-wide settings of the jobs, fixed before the workers start.
struct JobSettings {
  std::string zone_url = "http://127.0.0.1:9007";
  std::string zone_prefix = "/zone/api/v1";
  std::chrono::milliseconds zone_timeout{30000};
  std::string service_key;  // never logged
  // The removal mode files are stored by ("INSTANT" unless configured), and
  // the configured value as it stands (written into each archive record).
  std::string removal_mode = kInstantRemoval;
  std::string configured_removal_mode;
  int max_retried_times = 2;
  size_t cap_write_file_to_db = 30;
  std::string archive_path;  // [archive] archive_path as configured
  // [consumer] node_roots: the only folders of a node that job records may
  // name (archive tmp_folder and tmp_file, mnt_path; retrieve tmp_path and
  // mnt_path). Empty: every archive and retrieve job is refused.
  std::vector<std::string> node_roots;
  double max_writing_bytes_per_sec = 0;
  Config::ArchiveS3 s3;
  // The archived notice: tries and the first wait between them (doubled).
  int notice_tries = 3;
  std::chrono::milliseconds notice_wait{1000};
  uint64_t slice_chunk_bytes = kSliceChunkBytes;
  // Tests: called for every chunk written into a segment file.
  std::function<void(const std::string& seg_id, uint64_t offset, uint64_t size)> on_chunk;
  // Tests: replaces the adapter the settings name.
  std::function<std::unique_ptr<store::Adapter>()> make_adapter;
};

JobSettings SettingsFromConfig(const Config& cfg);

// The store the settings name: S3 when enabled (path-style exactly when an
// endpoint is set), else the file system. Not connected yet.
std::unique_ptr<store::Adapter> MakeAdapter(const JobSettings& s);

// Calls to the zone: every call carries the service key.
class ZoneClient {
 public:
  explicit ZoneClient(const JobSettings& s) : s_(s) {}
  std::string Url(std::string_view route) const;
  // POST of a JSON body; any answer is returned.
  Result<utils::http::ClientResponse> Post(std::string_view route, const std::string& json) const;
  // POST where only status 200 counts as success; another status returns
  // the zone's error record (its HTTP status as the error code).
  Status PostApi(std::string_view route, const std::string& json) const;
  // A transfer notice ("failed_archive", "segment_ready", "failed_retrieve").
  Status NotifyTransfer(const std::string& ev_type, const std::string& user_id, const std::string& package_id,
                        const std::string& file_id) const;

 private:
  const JobSettings& s_;
};

// `EnsureFolder`: "/a//b" -> "/a/b/", created when missing.
Result<std::string> EnsureFolder(const std::string& path);
// `GenUniqueFolderPath`: base/name, or name-1, name-2 ... when taken.
Result<std::string> GenUniqueFolderPath(const std::string& base, const std::string& name);
// Checks of record fields: 24 lower- or upper-case hex digits; a single
// path element (no "/", not "." or "..", no NUL).
bool IsRecordId(std::string_view id);
bool IsOneElement(std::string_view name);
// `abs` (from a record) after cleaning lies strictly below `root` and
// passes through no symbolic link below it; the cleaned path.
Result<std::string> CheckUnder(const std::string& root, const std::string& abs);

// Where job records enter: every folder a record names lies below the roots
// of the consumer's configuration (node folders below `node_roots`, re-index
// entries below the archive root). An error says which field is refused; the
// job then fails without touching any file (archive_job.cpp and the others
// call these first).
Status ConfineArchiveRecord(const ArchiveData& job, const JobSettings& s);
Status ConfineRetrieveRecord(const RetrieveData& job, const JobSettings& s);
Status ConfineReindexRecord(const ReindexData& job, const JobSettings& s);
// The folder lies at or below one of the roots (cleaned, no NUL).
bool UnderNodeRoot(const std::vector<std::string>& roots, const std::string& path, bool strictly_below);

// The object key of an archive path on S3: without its leading slashes, as
// the store lists keys ("/arch/ws1/a.txt" -> "arch/ws1/a.txt").
std::string ObjectKey(std::string_view path);

// Waits `d` unless the stop is asked for first; false when stopped.
bool WaitFor(std::stop_token stop, std::chrono::milliseconds d);

// A notice to the zone, tried `notice_tries` times with pauses from
// `notice_wait` doubling (cut short by a stop); each failure is logged as
// "<what> error: ..., already retried times: n, to be retried: yes/no".
// The last error when none got through.
Status PostWithRetries(const JobSettings& s, std::stop_token stop, const std::string& what,
                       const std::function<Status()>& post);

Status ProcessArchiveData(ArchiveData& job, const JobSettings& s, std::stop_token stop);
void ProcessRetrieveFiles(RetrieveData& job, const JobSettings& s, std::stop_token stop);
Status ProcessReindexing(ReindexData* job, const JobSettings& s, std::stop_token stop);

class StoreJobs final : public Jobs {
 public:
  explicit StoreJobs(JobSettings s) : s_(std::move(s)) {}
  Status Archive(ArchiveData& job, std::stop_token stop) override { return ProcessArchiveData(job, s_, stop); }
  Status Reindex(ReindexData& job, std::stop_token stop) override { return ProcessReindexing(&job, s_, stop); }
  void Retrieve(RetrieveData& job, std::stop_token stop) override { ProcessRetrieveFiles(job, s_, stop); }

 private:
  JobSettings s_;
};

}  // namespace tarni::archive
