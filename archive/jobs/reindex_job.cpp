// The re-index job: tests a batch of the zone's index entries against the
// archive store and reports the missing (or untestable) ones back.
#include "archive/jobs/jobs.h"
#include "utils/utils/log/log.h"

namespace tarni::archive {

Status ProcessReindexing(ReindexData* job, const JobSettings& s, std::stop_token) {
  if (job == nullptr) {
    TLOGF_ERROR("[Reindexing] Unexpected nil value for *msg.ReindexArchivedFilesReq");
    return Status::Ok();
  }
  if (auto c = ConfineReindexRecord(*job, s); !c.ok()) {
    // The batch is dropped whole: nothing is tested, nothing reported.
    TLOGF_ERROR("[Reindexing] refused re-index batch of %zu files: %s", job->files.size(), c.error().message.c_str());
    return Status::Ok();
  }
  auto adapter = MakeAdapter(s);
  const bool s3 = dynamic_cast<store::S3Adapter*>(adapter.get()) != nullptr;
  if (s3) {
    if (auto c = adapter->Connect(); !c.ok()) {
      TLOGF_ERROR("[Reindexing] ProcessReindexing: s3 connection error: %s", c.error().ToString().c_str());
      return Status::Ok();
    }
  }
  transfer::msg::ReindexArchivedFilesCallbackReq out;
  for (auto f : job->files) {
    if (s3 && f.is_folder && (f.file_path.empty() || f.file_path.back() != '/')) f.file_path += '/';
    auto ex = adapter->FileExists(s3 ? ObjectKey(f.file_path) : f.file_path);
    if (ex.ok() && *ex) continue;
    f.mnt_path = s.archive_path;
    out.results.push_back({f, ex.ok() ? *ex : false, ex.ok() ? "" : ex.error().message});
  }
  if (out.results.empty()) {
    TLOGF_INFO("[Reindexing] no files to be reindexed for this batch");
    return Status::Ok();
  }
  TLOGF_DEBUG("reindexCallbackToZone callback results: %s", out.results.String().c_str());
  ZoneClient zone(s);
  const std::string route = "/nodes/files_reindex_callback";
  auto rsp = zone.Post(route, utils::json::Encode(out));
  if (!rsp.ok()) {
    Error e = Error::Make(rsp.error().kind,
                          "CallJSONAPI error with url " + zone.Url(route) + ": " + rsp.error().message);
    TLOGF_ERROR("[Reindexing] reindexCallbackToZone error: %s", e.ToString().c_str());
    return e;
  }
  // Any answer that could be read counts as delivered, whatever its status.
  (void)utils::http::FetchBody(*rsp);
  return Status::Ok();
}

}  // namespace tarni::archive
