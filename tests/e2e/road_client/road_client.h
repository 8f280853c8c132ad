#pragma once
// The client side of one package's road: sign in and bind at the manager's
// web API, create the package and ask for transfers at the transfer
// service, move each segment with ubexcp against the node the zone picked,
// and watch the progress. The end-to-end tests link it; the road_client
// program runs the same steps by hand.
//
//   tarni::e2e::RoadClient c({manager_url, transfer_url});
//   if (auto st = c.SignIn("alice", "secret"); !st.ok()) ...   // then c.Bind()
//   auto up = tarni::e2e::UploadFile(c, {.project_id = ws, .path = "/tmp/a.bin",
//                                        .receivers = {bob_id}, .ubexcp = bin, .work_dir = dir});
//   // up->file_id; the recipient: DownloadFile(c2, {...})
//
// Every call carries the session headers "x-us-authtype: 1" and
// "x-us-token". A refused call (any status but 200) is an error whose code
// is the service's errno and whose message names the route and the status.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/utils/status/status.h"

namespace tarni::e2e {

using Json = nlohmann::json;
using utils::Error;
using utils::Result;
using utils::Status;

inline constexpr const char* kApiPrefix = "/tarni/api/v1";

// One answer as it came: the status, the body and the body parsed (null
// when it is no JSON).
struct Answer {
  int status = 0;
  std::string body;
  Json json;
  // The "errno" of an error answer, 0 when there is none.
  int64_t Errno() const;
};

struct Endpoints {
  std::string manager;   // "http://127.0.0.1:18086" (the web API's prefix is added)
  std::string transfer;  // "http://127.0.0.1:18090"
};

class RoadClient {
 public:
  explicit RoadClient(Endpoints e, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // One call at the manager's or the transfer service's client API, with
  // the session headers when signed in. `path` follows the prefix.
  Result<Answer> Manager(const std::string& method, const std::string& path, const Json* body = nullptr) const;
  Result<Answer> Transfer(const std::string& method, const std::string& path, const Json* body = nullptr) const;

  // W1: keeps the session token and the user id.
  Status SignIn(const std::string& account, const std::string& password);
  // W2: binds this client to the session (taking over another binding).
  Status Bind();
  // W3: the package events queued for the user since the last keep-alive.
  Result<Json> KeepAlive();

  // C1: the new package record with its "files" (ids and segment plans).
  Result<Json> CreatePackage(const Json& req);
  // C7: the grant (host, port, task id, the granted "segments").
  Result<Json> RequestTransfer(const std::string& file_id, const Json& req);
  // C8: {"file", "job": {"state", "finished_size", "segments", ...}}.
  Result<Json> FileState(const std::string& file_id);

  const std::string& user_id() const { return user_id_; }
  const std::string& token() const { return token_; }
  // Another session's token (tests of refused calls).
  void set_token(std::string token) { token_ = std::move(token); }

 private:
  Result<Answer> Call(const std::string& base, const std::string& method, const std::string& path,
                      const Json* body) const;
  Endpoints ep_;
  std::chrono::milliseconds timeout_;
  std::string token_, user_id_;
};

// ---- segments ----

// How a file is cut: "<file id>-<n>" for n = start_no .. start_no +
// num_segs - 1, each seg_size bytes but the last.
struct SegmentPlan {
  std::string file_id;
  uint64_t file_size = 0;
  int64_t num_segs = 0;
  uint64_t seg_size = 0;
  int64_t start_no = 1;
  std::vector<std::string> Ids() const;
  uint64_t SizeOf(int64_t index) const;
};
// From a `FileInfo` record ("Id", "size", "NumSegs", "SegAvgSize", "SegStartNo").
Result<SegmentPlan> PlanOf(const Json& file_info);

// Writes each segment of `path` as DIR/<segment id>.
Status SplitFile(const std::string& path, const SegmentPlan& plan, const std::string& dir);
// Joins DIR/<segment id> in order into `out`; every segment must have its size.
Status JoinSegments(const SegmentPlan& plan, const std::string& dir, const std::string& out);
// Lower-case hex SHA-256 of a file.
Result<std::string> Sha256File(const std::string& path);

// The states of C8's job: finished file job, finished segment.
inline constexpr int64_t kFileJobFinished = 2;
inline constexpr int64_t kSegmentFinished = 2;
bool SegmentFinished(const Json& segment);
// Segment ids C8 shows finished.
std::vector<std::string> FinishedSegments(const Json& file_state);

// ---- ubexcp ----

struct UbexcpRun {
  std::string bin;        // path of ubexcp
  std::string op;         // "put" or "get"
  std::string host;
  int64_t port = 0;
  std::string segment;    // the file name at the node: the segment id
  std::string dir;        // local folder of the segment file
  int64_t backend = 0;    // 0 UDP, 1 websocket
  bool auth = true;       // -a: send the authorisation digest
  std::chrono::seconds limit{120};
};
// Runs ubexcp with an argument vector; its output line on success, an error
// carrying the output when it exits non-zero or runs past the limit.
Result<std::string> RunUbexcp(const UbexcpRun& run);

// ---- the whole road ----

// The entry kind of a regular file in a package ("type"; other values are
// folder kinds, whose entries a package deletion leaves at the node).
inline constexpr int64_t kFileTypeRegular = 1;

// C1's request for one regular file (the workspace's expiry).
Json OneFilePackage(const std::string& project_id, const std::vector<std::string>& receivers,
                    const std::string& name, uint64_t size, const std::string& title = "road");

// ubexcp "put" or "get" for each segment a C7 answer granted, from or into
// `dir`; the segments and the seconds the ubexcp runs took together.
struct Moved {
  std::vector<std::string> segments;
  double seconds = 0;
};
Result<Moved> MoveGranted(const Json& grant, const std::string& op, const std::string& dir,
                          const std::string& ubexcp, int64_t backend);

struct UploadOptions {
  std::string project_id;
  std::string path;                    // the local file
  std::vector<std::string> receivers;  // user ids
  std::string title = "road";
  std::string ubexcp;                  // path of ubexcp
  std::string work_dir;                // where the segments are cut
  int64_t backend = 0;
  std::chrono::seconds finish_limit{60};  // until C8 shows the file finished
};
struct UploadResult {
  Json package;  // C1's answer
  SegmentPlan plan;
  std::vector<Json> grants;  // C7's answers, in order
  Json state;                // C8 at the end
};
// C1 with one file, then until every segment is finished: C7 for the
// segments not yet finished, ubexcp put for each granted one, C8; then the
// closing C7 (no segments).
Result<UploadResult> UploadFile(RoadClient& c, const UploadOptions& o);

// C7 and ubexcp put for `segments` of a created file (none: every segment
// C8 does not show finished); the C7 answers.
Result<std::vector<Json>> SendSegments(RoadClient& c, const SegmentPlan& plan, const std::string& dir,
                                       const std::string& ubexcp, int64_t backend,
                                       std::optional<std::vector<std::string>> segments = std::nullopt);

// The closing C7 of an upload whose segments are all at the node.
Status CloseUpload(RoadClient& c, const std::string& file_id);

// Polls C8 until the file job and every segment of the file are finished
// (or the limit passes).
Result<Json> WaitFileFinished(RoadClient& c, const std::string& file_id, std::chrono::seconds limit);

struct DownloadOptions {
  std::string file_id;
  std::string out;       // the joined file
  std::string ubexcp;
  std::string work_dir;  // where the segments land
  int64_t backend = 0;
};
// C8 for the plan, C7 download, ubexcp get per granted segment, the
// closing C7 (no segments, every segment done), the segments joined.
Result<std::vector<Json>> DownloadFile(RoadClient& c, const DownloadOptions& o);

}  // namespace tarni::e2e
