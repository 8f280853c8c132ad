/*
 * Posts archive, retrieve and re-index jobs to the archive producer and prepares the archive job
 * of a finished upload. ArchiveFiles has the storage entry make the file's folder, builds the job
 * from the task and posts it with repeats; the other two kinds of job are posted once. The client
 * keeps only its options and all its methods are const, so no call depends on an earlier one.
 * Failures come back as a status, and the caller decides what they mean for the task.
 */
#include "node/service/archive_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace http = utils::http;

utils::Status ArchiveClient::Post(const std::string& path, const std::string& body, const std::string& what) const {
  http::CallOptions co;
  co.timeout = o_.timeout;
  auto r = http::Perform("POST", o_.url + path, body,
                         {{"Content-Type", "application/json"}, {jobs::kEnqueueKeyHeader, o_.enqueue_key}}, co);
  if (!r.ok()) return r.error();
  if (r->status < 200 || r->status > 299)
    return utils::Error::Make(utils::ErrorKind::kUnavailable,
                              what + "() returned invalid http status code " + std::to_string(r->status));
  return utils::Status::Ok();
}

utils::Status ArchiveClient::PostArchive(const jobs::ArchiveData& job) const {
  // With max_retry 2 the loop runs for i = 0, 1 and 2: three posts with two waits between them, 4
  // s of waiting at the default retry_wait. The loop runs at least once, so the initial Ok in last
  // is never what gets returned.
  const int retries = o_.max_retry < 0 ? 0 : o_.max_retry;
  const std::string body = utils::json::Encode(job);
  utils::Status last = utils::Status::Ok();
  for (int i = 0; i <= retries; ++i) {
    if (i > 0) {
      // The wait blocks the calling thread. Every kind of error is repeated, a refused status as
      // well as a lost connection. As a post can time out after the producer took it, the same job
      // may arrive more than once.
      std::this_thread::sleep_for(o_.retry_wait);
      TLOGF_WARNING("[ArchiveFile], RETRYING POST enqueue archive request after error: %s\n",
                    last.error().message.c_str());
    }
    last = Post("/enqueue/archive", body, "ArchiveFile");
    if (last.ok()) return last;
  }
  TLOGF_ERROR("[ArchiveFile], maxRetry %d reached, last err is %s\n", retries, last.error().message.c_str());
  return utils::Error::Make(utils::ErrorKind::kUnavailable, "maxRetry reached: " + last.error().message);
}

utils::Status ArchiveClient::PostRetrieve(const jobs::RetrieveData& job) const {
  return Post("/enqueue/retrieve", utils::json::Encode(job), "PostRetrieve");
}

utils::Status ArchiveClient::PostReindex(const std::string& body) const {
  return Post("/enqueue/reindex", body, "PostRetrieve");
}

jobs::ArchiveData BuildArchiveData(const Task& t, const std::string& folder) {
  const auto& b = t.Base();
  jobs::ArchiveData d;
  d.tmp_folder = folder;
  d.tmp_file = CleanPath(folder + "/" + b.file.profile.name);
  d.archive_save_folder = t.ArchiveSaveFolder();
  d.task.company_id = b.project.company_id;
  d.task.company_name = b.project.company_name;
  d.task.project_id = b.project.id;
  d.task.project_name = b.project.name;
  d.task.package_id = b.file.package_id;
  d.task.file_id = b.file.id;
  d.task.path = b.file.profile.path;
  d.task.size = b.file.profile.size;
  d.task.filename = b.file.profile.name;
  d.task.user_id = b.user_id;
  d.task.composition = int(b.file.profile.composition);
  // For composition 4 the job also carries the mount path. The cast gives null for a missing entry
  // or one that is not a FileSystemEntry, and mnt_path then keeps its default.
  if (d.task.composition == 4) {
    d.is_unappend = true;
    if (auto* fs = dynamic_cast<const FileSystemEntry*>(t.Storage().get())) d.mnt_path = fs->MntPath();
  }
  return d;
}

namespace {
// The failure notice of an archive whose folder could not be prepared.
void HandleArchiveErr(const Task& t, const utils::Error& err, const std::string& folder,
                      const TransferNotifyFn& notify) {
  // The notice goes out before the folder is removed, and a notice that fails is only logged, so
  // the removal is tried either way.
  TLOGF_ERROR("[ARCHIVE ERROR]failed to archive user_id: %s, package_id: %s, with error: %s\n",
              t.Base().user_id.c_str(), t.Base().file.package_id.c_str(), err.message.c_str());
  if (notify) {
    if (auto st = notify("failed_archive", t.Base().user_id, t.Base().file.package_id); !st.ok())
      TLOGF_ERROR("%s failed_archive notice not delivered: %s\n", t.String().c_str(), st.error().message.c_str());
  }
  // One remove: an empty folder or a plain file in its place goes, nothing
  // below a folder.
  if (!folder.empty() && ::remove(folder.c_str()) != 0 && errno != ENOENT)
    TLOGF_DEBUG("%s folder %s not removed: %s\n", t.String().c_str(), folder.c_str(), strerror(errno));
}
}  // namespace

utils::Status ArchiveFiles(const Task& t, const ArchiveClient& client, const TransferNotifyFn& notify) {
  if (!t.Storage()) return utils::Error::Invalid("no storage entry");
  auto folder = t.Storage()->PrepareWritePath(t.Base().file);
  if (!folder.ok()) {
    // The failed call gives no path, so WritePath is asked for the folder to name and clean up. If
    // that fails as well, dir is empty and the removal is skipped.
    auto path = t.Storage()->WritePath(t.Base().file);
    const std::string dir = path.ok() ? *path : "";
    TLOGF_ERROR("[Archiving] [TaskID: %s] Error Preparing Folder %s: %s\n", t.String().c_str(), dir.c_str(),
                folder.error().message.c_str());
    HandleArchiveErr(t, folder.error(), dir, notify);
    return folder.error();
  }
  auto job = BuildArchiveData(t, *folder);
  TLOGF_INFO("[Archiving] [TaskID: %s] start posting archive file %s\n", t.String().c_str(),
             job.task.file_id.c_str());
  auto st = client.PostArchive(job);
  // Nothing is cleaned up and no notice is sent here; the prepared folder stays, and the returned
  // error is all the caller gets.
  if (!st.ok())
    TLOGF_ERROR("[Archiving] [TaskID: %s] Post to archive manager failed [err=%s]\n", t.String().c_str(),
                st.error().message.c_str());
  return st;
}

}  // namespace tarni::node::service
