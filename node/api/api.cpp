/*
 * Builds the HTTP router through which a node accepts transfer work: creating, stopping and
 * deleting, plus archive retrieval and reindexing. A request in the route group first passes the
 * zone call check, then its handler decodes the JSON body, calls the task or management service,
 * and wraps the outcome in a common response. Bad input is answered with the invalid-parameter
 * error before a service is called. The handlers keep no state of their own beyond the service
 * pointers and one flag captured when the router is built.
 */
#include "node/api/api.h"

#include "wire/transfer/records.h"
#include "wire/error/error.h"
#include "utils/utils/ids/ids.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::node::api {

namespace http = utils::http;
namespace msg = transfer::msg;
namespace svc = transfer::service;

namespace {

void Answer(http::Context& c, const svc::CommonRsp& rsp) { svc::Response(c, rsp, true); }

void BadParam(http::Context& c) {
  svc::CommonRsp rsp;
  rsp.error = svc::ErrInvalidParam;
  Answer(c, rsp);
}

// Logs the raw body before decoding, so a body that fails to decode still shows up in the debug
// log. On false, callers answer with BadParam and don't use `out`.
template <class T>
bool Bind(http::Context& c, T& out) {
  TLOGF_DEBUG("[http] (%s %s) %s\n", c.req.method.c_str(), c.req.path.c_str(), c.req.body.c_str());
  return utils::json::Decode(c.req.body, out).ok();
}

// Req is deduced from the member pointer, so one template serves both downloads and uploads. An
// error returned by `create` goes into the response and `out` is then dropped; without one, `out`
// becomes the result.
template <class Req>
void CreateTask(http::Context& c, service::TransferTasks* tasks,
                std::optional<svc::Error> (service::TransferTasks::*create)(const Req&, msg::TaskRsp*)) {
  Req req;
  if (!Bind(c, req) || !service::ValidBaseTask(req)) return BadParam(c);
  msg::TaskRsp out;
  svc::CommonRsp rsp;
  if (auto e = (tasks->*create)(req, &out))
    rsp.error = *e;
  else
    rsp.SetResult(out);
  Answer(c, rsp);
}

}  // namespace

// The identity is fetched anew for each request, so a change in it applies without rebuilding the
// router. An empty function falls back to a default-constructed identity.
http::HandlerFunc ZoneCallAuth(std::function<zone::msg::NodeCallIdentity()> identity) {
  return [identity = std::move(identity)](http::Context& c) {
    zone::msg::NodeCallIdentity me = identity ? identity() : zone::msg::NodeCallIdentity{};
    if (auto st = zone::msg::CheckNodeCall(c.req.Header("Authorization"), me); !st.ok()) {
      TLOGF_ERROR("[zone auth] %s %s from %s refused: %s\n", c.req.method.c_str(), c.req.path.c_str(),
                  c.req.remote_ip.c_str(), st.error().message.c_str());
      svc::CommonRsp rsp;
      rsp.error = svc::ErrUnauthorized;
      Answer(c, rsp);
      c.Abort();
    }
  };
}

http::Router BuildRouter(const Deps& d) {
  http::Router r;
  // A throwing handler answers 500 with an empty body.
  r.Use(http::Recovery(""));
  auto g = r.Group("/node/api/v1", {http::HeadCheck(ZoneCallAuth(d.identity))});
  // The handlers outlive this call, so they capture copies of these pointers rather than `d`. The
  // services pointed to must live as long as the router does.
  service::TransferTasks* tasks = d.tasks;
  service::TaskManage* mng = d.mng;
  // Tasks with their segments, id and file lists.
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};

  g.POST("/download", {[tasks](http::Context& c) { CreateTask(c, tasks, &service::TransferTasks::CreateDownloadTask); }},
         list);
  g.POST("/upload", {[tasks](http::Context& c) { CreateTask(c, tasks, &service::TransferTasks::CreateUploadTask); }},
         list);

  g.POST("/tasks/stop", {[mng](http::Context& c) {
    std::vector<std::string> ids;
    if (!utils::json::Decode(c.req.body, ids).ok()) return BadParam(c);
    // Every id is checked before the first stop: with three ids and the last malformed, no task is
    // stopped.
    for (const auto& id : ids)
      if (!utils::IsObjectId(id, utils::HexCase::kAny)) return BadParam(c);
    for (const auto& id : ids) (void)mng->StopTask(id);  // an id that does not run is no error
    Answer(c, {});
  }}, list);

  g.DELETE("/files", {[tasks](http::Context& c) {
    std::vector<msg::FileInfo> files;
    if (!Bind(c, files)) return BadParam(c);
    for (const auto& f : files)
      if (!utils::IsObjectId(f.id, utils::HexCase::kAny)) return BadParam(c);
    // A failed delete is logged and the loop moves on, so one file can't hold up the rest; the
    // caller still gets the plain empty response.
    for (const auto& f : files)
      if (auto st = tasks->DeleteFile(f); !st.ok())
        TLOGF_ERROR("delete file %s: %s\n", f.id.c_str(), st.error().message.c_str());
    Answer(c, {});
  }}, list);

  g.POST("/ubex_test", {[tasks](http::Context& c) {
    msg::UbexTestTaskReq req;
    if (!Bind(c, req) || !utils::IsObjectId(req.task_id, utils::HexCase::kAny)) return BadParam(c);
    msg::UbexTestTaskRsp out;
    tasks->CreateUbexTestTask(req, &out);
    svc::CommonRsp rsp;
    rsp.SetResult(out);
    Answer(c, rsp);
  }});

  g.DELETE("/packages/:id", {[](http::Context& c) {
    (void)c.req.Param("id");
    Answer(c, {});
  }});

  // Copied at build time; changing the setting later needs a new router.
  bool archive = d.archive_enabled;
  g.POST("/retrieve", {[archive, tasks](http::Context& c) {
    msg::RetrieveReq req;
    if (!Bind(c, req)) return BadParam(c);
    svc::CommonRsp rsp;
    if (!archive)
      rsp.error = svc::NewError("Cannot find tmp_path for archive. Have you set it up in config.ini?");
    else if (auto st = tasks->Retrieve(req); !st.ok())
      rsp.error = svc::NewError(st.error().message);
    Answer(c, rsp);
  }}, list);
  g.POST("/reindex", {[tasks](http::Context& c) {
    // The request goes on as it came, with the files in their order; keys
    // outside the request's record are left out.
    msg::ReindexArchivedFilesReq req;
    if (!Bind(c, req)) return BadParam(c);
    svc::CommonRsp rsp;
    if (auto st = tasks->Reindex(utils::json::Encode(req)); !st.ok()) rsp.error = svc::NewError(st.error().message);
    Answer(c, rsp);
  }}, list);
  return r;
}

}  // namespace tarni::node::api
