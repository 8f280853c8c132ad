/*
 * Turns a node row and a request into one authenticated HTTP call, and folds what comes back into
 * either a value or a NodeCallError. The typed operations differ just in method, path and body:
 * they go through CallDecoded when the answer matters and through CallPlain when the status is
 * enough. Both helpers, like Post, run Send and then ReadAnswer, which separates the node's own
 * error answers from failures on the way. The client changes no state of its own in these calls,
 * and each call takes its address and credential from the row passed in.
 */
#include "zone/service/node_client.h"

#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"
#include "wire/zone/node_call.h"

namespace tarni::zone::service {

namespace http = utils::http;
namespace json = utils::json;
using transfer::service::Error;

transfer::service::Error NodeCallError::ToService() const {
  return service ? *service : transfer::service::ErrNodeAccessFailed;
}

std::string NodeCallError::String() const { return service ? service->String() : failure.ToString(); }

// Nothing is put between prefix and path, so `path` must begin with "/": "/upload" ends the URL as
// ":9008/node/api/v1/upload".
std::string NodeClient::Url(const models::Node& n, const std::string& path) {
  return "http://" + n.addr + ":" + std::to_string(kNodePort) + kNodeApiPrefix + path;
}

http::Result<http::ClientResponse> NodeClient::Send(const models::Node& n, const std::string& method,
                                                    const std::string& path, const std::string* json_body) const {
  // A row without a password digest has no credential: nothing is sent.
  auto token = msg::NodeCallToken(zone_id_, n.id, n.password);
  // This error leaves through the same result as a transport error, so ReadAnswer files both under
  // kCall.
  if (!token.ok()) return token.error();
  http::HeaderMap h;
  h["Authorization"].push_back("Bearer " + *token);
  return http::CallJSONText(method, Url(n, path), json_body, &h, timeout_);
}

namespace {

// The stage of a failure, for the operations that log them.
enum class Stage { kCall = 1, kBody = 2, kAnswer = 3, kErrorBody = 4 };

// `stage` has meaning only when `err` holds a failure; a node's own error answer leaves it at
// kCall.
struct Read {
  std::optional<NodeCallError> err;
  Stage stage = Stage::kCall;
  std::string body;
};

// Steps 1-4 of the answer handling; on 200 the body is handed back undecoded.
Read ReadAnswer(http::Result<http::ClientResponse>& rsp) {
  Read r;
  if (!rsp.ok()) {
    r.err = NodeCallError{std::nullopt, rsp.error()};
    r.stage = Stage::kCall;
    return r;
  }
  r.body = http::FetchBody(*rsp);
  if (rsp->status == 200) return r;
  Error e{};
  // A non-200 body that is no service error, such as an HTML page sent with status 502, becomes a
  // failure reading "status 502: ..." at stage 4, and ToService then gives ErrNodeAccessFailed.
  if (auto d = json::Decode(r.body, e); !d.ok()) {
    r.err = NodeCallError{std::nullopt, utils::Error::Make(utils::ErrorKind::kProtocol,
                                                           "status " + std::to_string(rsp->status) + ": " + d.error().message,
                                                           rsp->status)};
    r.stage = Stage::kErrorBody;
    return r;
  }
  // Set after decoding, so the status actually received wins over anything the decode left in this
  // field.
  e.http_code = rsp->status;
  r.err = NodeCallError{e, {}};
  return r;
}

// Logs failures alone, for example "UploadReq err4.status 502: ..."; a node's own error answer
// goes to the caller unlogged, and a null `op` turns logging off.
void LogStage(const char* op, const Read& r) {
  if (!op || !r.err || r.err->service) return;
  TLOGF_ERROR("%s err%d.%s\n", op, static_cast<int>(r.stage), r.err->failure.message.c_str());
}

template <class T, class B>
NodeResult<T> CallDecoded(const NodeClient& c, const models::Node& n, const char* method, const std::string& path,
                          const B& body, const char* op) {
  std::string text = json::Encode(body);
  auto rsp = c.Send(n, method, path, &text);
  Read r = ReadAnswer(rsp);
  if (r.err) {
    LogStage(op, r);
    return *r.err;
  }
  T out{};
  // The node has already answered 200 here, so this failure does not show that it refused the
  // work.
  if (auto d = json::Decode(r.body, out); !d.ok()) {
    r.err = NodeCallError{std::nullopt, utils::Error::Make(utils::ErrorKind::kProtocol, "decode answer: " + d.error().message)};
    r.stage = Stage::kAnswer;
    LogStage(op, r);
    return *r.err;
  }
  return out;
}

// Failures are returned without a log line, so a caller that drops the status loses them.
NodeStatus CallPlain(const NodeClient& c, const models::Node& n, const char* method, const std::string& path,
                     const std::string* body) {
  auto rsp = c.Send(n, method, path, body);
  Read r = ReadAnswer(rsp);
  if (r.err) return *r.err;
  return {};
}

}  // namespace

NodeResult<tmsg::TaskRsp> NodeClient::UploadReq(const models::Node& n, const tmsg::UploadReq& req) const {
  return CallDecoded<tmsg::TaskRsp>(*this, n, "POST", "/upload", req, "UploadReq");
}

NodeResult<tmsg::TaskRsp> NodeClient::DownloadReq(const models::Node& n, const tmsg::DownloadReq& req) const {
  return CallDecoded<tmsg::TaskRsp>(*this, n, "POST", "/download", req, "DownloadReq");
}

NodeResult<tmsg::UbexTestTaskRsp> NodeClient::UbexTestReq(const models::Node& n,
                                                          const tmsg::UbexTestTaskReq& req) const {
  // The null `op` keeps failures of this call out of the log; the caller still receives them.
  return CallDecoded<tmsg::UbexTestTaskRsp>(*this, n, "POST", "/ubex_test", req, nullptr);
}

NodeStatus NodeClient::StopTasksReq(const models::Node& n, const std::vector<std::string>& ids) const {
  std::string body = json::Encode(ids);
  return CallPlain(*this, n, "POST", "/tasks/stop", &body);
}

NodeStatus NodeClient::DeleteFilesReq(const models::Node& n, const std::vector<tmsg::FileInfo>& files) const {
  std::string body = json::Encode(files);
  return CallPlain(*this, n, "DELETE", "/files", &body);
}

NodeStatus NodeClient::DeletePackageReq(const models::Node& n, const std::string& package_id) const {
  return CallPlain(*this, n, "DELETE", "/packages/" + package_id, nullptr);
}

NodeStatus NodeClient::ReindexFilesReq(const models::Node& n, const tmsg::ReindexArchivedFilesReq& req) const {
  std::string body = json::Encode(req);
  return CallPlain(*this, n, "POST", "/reindex", &body);
}

NodeResult<std::string> NodeClient::Post(const models::Node& n, const std::string& path,
                                         const std::string& json_body) const {
  auto rsp = Send(n, "POST", path, &json_body);
  Read r = ReadAnswer(rsp);
  if (r.err) return *r.err;
  json::Value v;
  // Parsed just to prove the text is JSON: `v` is dropped and the body is returned exactly as
  // received.
  if (auto d = json::Parse(r.body, v); !d.ok()) {
    TLOGF_ERROR("%sSendAPI to node error 3: %s \n", path.c_str(), d.error().message.c_str());
    return NodeCallError{std::nullopt, utils::Error::Make(utils::ErrorKind::kProtocol, "decode answer: " + d.error().message)};
  }
  return r.body;
}

}  // namespace tarni::zone::service
