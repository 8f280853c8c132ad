#pragma once
// The zone's calls to a node's API: "http://<node addr>:9008/node/api/v1"
// and the route's path, JSON bodies, one whole-call time-out
// ([global] node_request_timeout_seconds), nothing retried. Every call
// carries the credential meant for that node alone (wire/zone/node_call.h:
// "Authorization: Bearer" and a token signed with the node's own password
// digest), never the installation's service key.
//
// Answer reading: status 200 decodes the operation's answer (operations
// without one ignore the body); any other status decodes the node's service
// error {"errno","errmsg"} with that status, which the caller passes on
// unchanged; a failed call, a time-out or an undecodable body is a failure,
// which the routes answer as "node access failed" (500/147).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/error/error.h"
#include "utils/utils/http/client.h"
#include "utils/utils/status/status.h"
#include "zone/models/models.h"

namespace tarni::zone::service {

inline constexpr int kNodePort = 9008;
inline constexpr const char* kNodeApiPrefix = "/node/api/v1";

// A node call that did not succeed.
struct NodeCallError {
  std::optional<transfer::service::Error> service;  // the node's own error answer
  utils::Error failure;                              // otherwise: what went wrong on the way
  // What a route answers: the node's error unchanged, else 500/147.
  transfer::service::Error ToService() const;
  std::string String() const;
};
template <class T>
using NodeResult = utils::BasicResult<T, NodeCallError>;
using NodeStatus = utils::BasicStatus<NodeCallError>;

namespace tmsg = transfer::msg;

class NodeClient {
 public:
  NodeClient(std::string zone_id, std::chrono::milliseconds timeout)
      : zone_id_(std::move(zone_id)), timeout_(timeout) {}

  NodeResult<tmsg::TaskRsp> UploadReq(const models::Node& n, const tmsg::UploadReq& req) const;
  NodeResult<tmsg::TaskRsp> DownloadReq(const models::Node& n, const tmsg::DownloadReq& req) const;
  NodeResult<tmsg::UbexTestTaskRsp> UbexTestReq(const models::Node& n, const tmsg::UbexTestTaskReq& req) const;
  NodeStatus StopTasksReq(const models::Node& n, const std::vector<std::string>& task_ids) const;
  NodeStatus DeleteFilesReq(const models::Node& n, const std::vector<tmsg::FileInfo>& files) const;
  NodeStatus DeletePackageReq(const models::Node& n, const std::string& package_id) const;
  NodeStatus ReindexFilesReq(const models::Node& n, const tmsg::ReindexArchivedFilesReq& req) const;
  // POST of any JSON body (the text given); the answer's JSON text on 200
  // ("null" for a route without a result).
  NodeResult<std::string> Post(const models::Node& n, const std::string& path, const std::string& json_body) const;
  // The raw answer of any call (`json_body` null: no body).
  utils::http::Result<utils::http::ClientResponse> Send(const models::Node& n, const std::string& method,
                                                        const std::string& path, const std::string* json_body) const;

  // The address of a node route.
  static std::string Url(const models::Node& n, const std::string& path);

 private:
  std::string zone_id_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarni::zone::service
