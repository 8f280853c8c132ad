// The transfer services' routes (upload, download, stop, delete, protocol
// test) and the nodes' task-state reports.
#include <map>
#include <mutex>
#include <set>

#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"
#include "wire/error/error.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"
#include "zone/api/api.h"
#include "zone/api/answer.h"
#include "zone/service/archive_folder.h"

namespace tarni::zone::api {

namespace http = utils::http;
namespace json = utils::json;
namespace tmsg = transfer::msg;
using transfer::service::CommonRsp;
using transfer::service::Error;

namespace {


template <class T>
bool DecodeLogged(http::Context& c, T& out) {
  TLOGF_DEBUG("[http] (%s %s) %s\n", c.req.method.c_str(), c.req.path.c_str(), c.req.body.c_str());
  if (auto e = json::Decode(c.req.body, out); !e.ok()) {
    TLOGF_ERROR("%s %s: %s\n", c.req.method.c_str(), c.req.path.c_str(), e.error().message.c_str());
    return false;
  }
  return true;
}

// The address clients reach a node at: its public address, else the
// address it registered from (logged once per node).
void FillHost(std::string& host, const models::Node& row) {
  if (!host.empty()) return;
  if (!row.public_ip.empty()) {
    host = row.public_ip;
    return;
  }
  host = row.addr;
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lk(mu);
  if (told.insert(row.id).second)
    TLOGF_WARNING("node(%s) has no public address: clients are given its address %s\n", row.id.c_str(),
                  row.addr.c_str());
}

// A transfer request must stay inside this zone and name segments of its
// own file only.
bool RequestInZone(const Deps& d, const tmsg::BaseTask& req) {
  if (!req.file.storage.empty()) {
    auto u = tmsg::ParseStorageUrl(req.file.storage);
    if (u && u->zone_id != d.zone.id) {
      TLOGF_ERROR("task %s: storage url %s names another zone\n", req.task_id.c_str(), req.file.storage.c_str());
      return false;
    }
  }
  for (const auto& seg : req.segments) {
    auto idx = tmsg::GetSegmentIndex(seg, req.file.id, req.file.seg_start_no);
    if (!idx.ok()) {
      TLOGF_ERROR("task %s: %s\n", req.task_id.c_str(), idx.error.c_str());
      return false;
    }
  }
  return true;
}

service::SaveFolderValues UploadFolderValues(const tmsg::UploadReq& req) {
  return {req.project.company_id, req.project.company_name, req.project.id, req.project.name, req.user_id,
          req.file.package_id};
}

// A node call's failure as the route answers it.
Error NodeFailure(const service::NodeCallError& e, const char* what) {
  if (!e.service) TLOGF_ERROR("%s error:%s \n", what, e.failure.message.c_str());
  else TLOGF_ERROR("%s: node answered %s\n", what, e.service->String().c_str());
  return e.ToService();
}

// No node for the request (none fits, the one named is gone or offline, or
// the storage URL names none), as the choice found it. Any other failure is
// a node table or live store that could not be read: the store's failure,
// not a missing node, whatever its kind.
bool NoNode(const utils::Error& e) { return service::IsNoNode(e); }

Error ChoiceFailure(const utils::Error& e, const char* what) {
  if (NoNode(e)) {
    TLOGF_ERROR("%s: no node: %s\n", what, e.message.c_str());
    return transfer::service::ErrNodeNotFound;
  }
  TLOGF_ERROR("%s: nodes not read: %s\n", what, e.ToString().c_str());
  return transfer::service::ErrDBFailed;
}

// The answer of a dispatched request: the chosen node's answer with its
// host filled in, or the failure of the choice or of the node call. A node
// answer that does not name the task asked for and a port is no task:
// "node access failed".
template <class Call>
void Forward(http::Context& c, const utils::Result<service::Node>& node, const char* what, const std::string& task_id,
             Call call) {
  if (!node.ok()) return Answer(c, ChoiceFailure(node.error(), what));
  auto rsp = call(node->row);
  if (!rsp.ok()) return Answer(c, NodeFailure(rsp.error(), what));
  if (rsp->task_id != task_id || rsp->port < 1 || rsp->port > 65535) {
    TLOGF_ERROR("%s error:node(%s) answered without the task id or a port\n", what, node->row.id.c_str());
    return Answer(c, transfer::service::ErrNodeAccessFailed);
  }
  FillHost(rsp->host, node->row);
  AnswerResult(c, *rsp, false);  // carries the node's transfer token
}

void RunLater(const Deps& d, std::function<utils::Status()> job, const char* what) {
  if (auto st = d.background->PutNoWait(std::move(job)); !st.ok())
    TLOGF_ERROR("%s dropped: %s\n", what, st.error().message.c_str());
}

}  // namespace

void AddTransferRoutes(const http::RouterGroup& g, const Deps& d) {
  const Deps* dp = &d;
  auto mc_auth = ManageCenterAuth(d);
  // Segment lists, task id and file lists, task states.
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};

  g.POST("/upload", {mc_auth, [dp](http::Context& c) {
           const Deps& d = *dp;
           tmsg::UploadReq req;
           if (!DecodeLogged(c, req) || !RequestInZone(d, req)) return Answer(c, transfer::service::ErrInvalidParam);
           if (req.save_mode == 2) {
             auto folder = service::GetArchivedSaveFolder(d.save_format, 0, UploadFolderValues(req));
             if (!folder.ok()) {
               TLOGF_ERROR("[Upload] failed to get archived save path with req: task %s, err : %s\n",
                           req.task_id.c_str(), folder.error().message.c_str());
               return Answer(c, transfer::service::ErrInvalidParam);
             }
             req.archive_save_folder = *folder;
           }
           Forward(c, d.scheduler->DispatchUpload(req), "upload", req.task_id,
                   [&](const models::Node& n) { return d.node_client->UploadReq(n, req); });
         }}, list);

  g.POST("/download", {mc_auth, [dp](http::Context& c) {
           const Deps& d = *dp;
           tmsg::DownloadReq req;
           if (auto e = json::Decode(c.req.body, req); !e.ok() || !RequestInZone(d, req))
             return Answer(c, transfer::service::ErrInvalidParam);
           Forward(c, d.scheduler->DispatchDownload(req), "download", req.task_id,
                   [&](const models::Node& n) { return d.node_client->DownloadReq(n, req); });
         }}, list);

  g.POST("/ubex_test", {mc_auth, [dp](http::Context& c) {
           const Deps& d = *dp;
           tmsg::UbexTestTaskReq req;
           if (!DecodeLogged(c, req)) return Answer(c, transfer::service::ErrInvalidParam);
           Forward(c, d.scheduler->DispatchUbexTest(req), "ubex test", req.task_id,
                   [&](const models::Node& n) { return d.node_client->UbexTestReq(n, req); });
         }});

  g.POST("/tasks/stop", {mc_auth, [dp](http::Context& c) {
           const Deps& d = *dp;
           std::vector<std::string> ids;
           if (!DecodeLogged(c, ids)) return Answer(c, transfer::service::ErrInvalidParam);
           std::vector<std::string> order;
           std::map<std::string, std::vector<std::string>> by_node;
           for (const auto& id : ids) {
             auto node = d.task_nodes->GetNodeID(id);
             if (!node.ok()) continue;  // no node reported it lately: nothing to stop
             auto [it, fresh] = by_node.try_emplace(*node);
             if (fresh) order.push_back(*node);
             it->second.push_back(id);
           }
           for (const auto& node_id : order) {
             auto n = d.registry->Get(node_id);
             if (!n.ok() || !d.registry->IsOnline(*n, true)) continue;
             RunLater(d, [dp, row = n->row, tasks = std::move(by_node[node_id])]() -> utils::Status {
               if (auto st = dp->node_client->StopTasksReq(row, tasks); !st.ok())
                 TLOGF_ERROR("stop %zu tasks on node(%s): %s\n", tasks.size(), row.id.c_str(), st.error().String().c_str());
               return {};
             }, "task stop");
           }
           AnswerNull(c);
         }}, list);

  g.DELETE("/files", {mc_auth, [dp](http::Context& c) {
             const Deps& d = *dp;
             std::vector<tmsg::FileInfo> files;
             if (!DecodeLogged(c, files)) return Answer(c, transfer::service::ErrInvalidParam);
             std::vector<std::pair<models::Node, std::vector<tmsg::FileInfo>>> groups;
             std::map<std::string, size_t> at;
             for (auto& f : files) {
               auto node = d.scheduler->DispatchDeleteFile(f);
               if (!node.ok()) {
                 // A store that cannot be read leaves files undeleted: the
                 // caller hears so and may send the list again.
                 if (!NoNode(node.error())) return Answer(c, ChoiceFailure(node.error(), "delete files"));
                 TLOGF_WARNING("file:%s not found node, err:%s\n", f.storage.c_str(), node.error().message.c_str());
                 continue;
               }
               auto [it, fresh] = at.try_emplace(node->row.id, groups.size());
               if (fresh) groups.push_back({node->row, {}});
               groups[it->second].second.push_back(std::move(f));
             }
             if (!groups.empty())
               RunLater(d, [dp, groups = std::move(groups)]() -> utils::Status {
                 for (const auto& [row, list] : groups)
                   if (auto st = dp->node_client->DeleteFilesReq(row, list); !st.ok())
                     TLOGF_ERROR("delete %zu files on node(%s): %s\n", list.size(), row.id.c_str(),
                                 st.error().String().c_str());
                 return {};
               }, "file deletion");
             AnswerNull(c);
           }}, list);

  g.POST("/nodes/tasks/state", {TaskStatesAuth(d), [dp](http::Context& c) {
           const Deps& d = *dp;
           std::vector<tmsg::TaskState> states;
           if (!DecodeLogged(c, states)) return Answer(c, transfer::service::ErrInvalidParam);
           std::vector<tmsg::TaskState> refused = d.reporter->ForwardTaskStates(states, TaskStatesAhead(c));
           d.tasks->UpdateTasksState(*c.Get<std::string>("node_id"), states);
           if (refused.empty()) return AnswerNull(c);
           AnswerResult(c, refused);
         }}, list);
}

}  // namespace tarni::zone::api
