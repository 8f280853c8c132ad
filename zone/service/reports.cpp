/*
 * Sends JSON to the transfer services under a zone token and turns what comes back into results
 * for the caller. ForwardTaskStates splits a node's batch by code name and hands each group to
 * ReportTaskStates, which finds the service's row, posts the states and reduces the outcome to a
 * list of refused states plus a status. PostTransfer is a separate path that relays a ready body
 * to the first service in the table. Groups of a mixed batch run on threads of their own and share
 * the options, the database handle and the token cache, so these must stand concurrent use.
 */
#include "zone/service/reports.h"

#include <algorithm>
#include <future>
#include <map>

#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::zone::service {

namespace http = utils::http;
namespace json = utils::json;
using utils::Error;
using utils::ErrorKind;

utils::Result<std::string> Reporter::GetJWT(const std::string& codename) {
  return tokens_.Get(o_.zone.id, codename, o_.zone.key);
}

namespace {

http::HeaderMap Bearer(const utils::Result<std::string>& token) {
  http::HeaderMap h;
  // A token that cannot be made leaves the call unauthenticated: the
  // transfer service refuses it and the caller gets that answer.
  if (token.ok()) h["Authorization"].push_back("Bearer " + *token);
  else TLOGF_ERROR("zone token not made: %s\n", token.error().message.c_str());
  return h;
}

// Text for the log only, such as "[task_id: 7, file_id: f, seg_id: s, state: 2], [...]". The
// separator goes in front of an entry once something has been written, so none leads or trails.
std::string StatesText(const std::vector<tmsg::TaskState>& states) {
  std::string out;
  for (const auto& s : states) {
    if (!out.empty()) out += ", ";
    out += "[task_id: " + s.task_id + ", file_id: " + s.file_id + ", seg_id: " + s.segment_id +
           ", state: " + std::to_string(s.state) + "]";
  }
  return out;
}

}  // namespace

namespace {
// The result points into ahead->rows and is valid only as long as they are. Null means either that
// no rows were handed over or that none matches; the caller then reads the row from the database
// in both cases.
const models::ManageCenter* RowAhead(const CentersAhead* ahead, const std::string& codename) {
  if (!ahead) return nullptr;
  for (const auto& m : ahead->rows)
    if (m.codename == codename) return &m;
  return nullptr;
}
}  // namespace

Reporter::Report Reporter::ReportTaskStates(const std::string& codename, const std::vector<tmsg::TaskState>& states,
                                            const CentersAhead* ahead) {
  Report r;
  // For outcomes that say nothing about single states: the node gets its whole list back, with the
  // reason in the status.
  auto refuse_all = [&](Error e) {
    r.refused = states;
    r.status = std::move(e);
    return r;
  };
  const models::ManageCenter* known = RowAhead(ahead, codename);
  // Both arms must have the same type, so a row read ahead is copied into a Result; from here on
  // it takes the same path as a row just read.
  auto mc = known ? utils::Result<models::ManageCenter>(*known) : models::GetManageCenter(*o_.db, codename);
  if (!mc.ok()) {
    TLOGF_ERROR("[ReportTaskStates] GetManageCenter(mcid: %s) err: %s\n", codename.c_str(), mc.error().message.c_str());
    return refuse_all(mc.error());
  }
  // Checked before the call, since an empty base would leave a URL made of the path alone.
  if (mc->url.empty()) {
    TLOGF_ERROR("[ReportTaskStates] GetManageCenter(mcid: %s) err: empty URL\n", codename.c_str());
    return refuse_all(Error::Invalid("Empty url"));
  }
  std::string url = mc->url + "/tarni/api/v1/tasks/state";
  http::HeaderMap h = Bearer(GetJWT(codename));
  auto rsp = http::CallJSONAPI("POST", url, &states, &h, o_.report_timeout);
  // This covers calls that brought no answer. An answer with an error status gets past here and is
  // sorted out by its status below.
  if (!rsp.ok()) {
    TLOGF_ERROR("[ReportTaskStates] Post to URL %s with %zu states err: %s\n", url.c_str(), states.size(),
                rsp.error().message.c_str());
    return refuse_all(rsp.error());
  }
  std::string body = http::FetchBody(*rsp);
  // Exactly 200 is taken as a verdict on the states; another 2xx status such as 204 goes to the
  // error branch below.
  if (rsp->status == 200) {
    // The optional lets a body of null decode to "no list", which counts as accepted just as an
    // empty list does.
    std::optional<std::vector<tmsg::TaskState>> refused;
    if (auto d = json::Decode(body, refused); !d.ok()) {
      TLOGF_ERROR("[ReportTaskStates] UnmarshalBody(body: %s) err: %s\n", body.c_str(), d.error().message.c_str());
      return refuse_all(d.error());
    }
    if (!refused || refused->empty()) return r;
    TLOGF_ERROR("[ReportTaskStates] unreportedStates %s\n", StatesText(*refused).c_str());
    r.refused = std::move(*refused);
    r.status = Error::Make(ErrorKind::kUnavailable, "Failed to update task statuses");
    return r;
  }
  // An error body that decodes gives kUnavailable with the service's own code. One that does not
  // gives kProtocol with the HTTP status as code, for example "status 502: " followed by the
  // decoder's message.
  TransferError e{};
  if (auto d = json::Decode(body, e); !d.ok()) {
    TLOGF_ERROR("[ReportTaskStates] UnmarshalError(body: %s) err: %s\n", body.c_str(), d.error().message.c_str());
    return refuse_all(Error::Make(ErrorKind::kProtocol, "status " + std::to_string(rsp->status) + ": " + d.error().message,
                                  rsp->status));
  }
  e.http_code = rsp->status;
  TLOGF_ERROR("[ReportTaskStates] API /tasks/state (response error: %s)\n", body.c_str());
  return refuse_all(Error::Make(ErrorKind::kUnavailable, e.String(), static_cast<int>(e.code)));
}

// The status of a report ends in the log here; the caller learns of a failure only through the
// states handed back.
std::vector<tmsg::TaskState> Reporter::ForwardTaskStates(const std::vector<tmsg::TaskState>& states,
                                                         const CentersAhead* ahead) {
  std::vector<tmsg::TaskState> refused;
  if (states.empty()) return refused;
  // A batch of one transfer service (the usual one) goes out as it came,
  // without a grouped copy.
  const std::string& first = states.front().manage_center_codename;
  if (std::all_of(states.begin(), states.end(),
                  [&](const tmsg::TaskState& s) { return s.manage_center_codename == first; })) {
    TLOGF_DEBUG("task state manage center codename:'%s'", first.c_str());
    Report r = ReportTaskStates(first, states, ahead);
    if (!r.status.ok()) TLOGF_ERROR("[UpdateTasksState] ReportTaskStates err: %s\n", r.status.error().message.c_str());
    return std::move(r.refused);
  }
  // Groups in order of first appearance; each state remembers its position
  // so that the refused ones come back in batch order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<tmsg::TaskState>> groups;
  for (const auto& s : states) {
    TLOGF_DEBUG("task state manage center codename:'%s'", s.manage_center_codename.c_str());
    // try_emplace makes a group only at the first sight of its code name. Code names A, B, A give
    // the order A, B with two states under A and one under B.
    auto [it, fresh] = groups.try_emplace(s.manage_center_codename);
    if (fresh) order.push_back(s.manage_center_codename);
    it->second.push_back(s);
  }
  // Each group waits at most the report time-out; sent at the same time, a
  // dead transfer service delays the answer to the node by one time-out,
  // not one per group.
  std::vector<std::future<Report>> pending;
  pending.reserve(order.size());
  for (const auto& code : order) {
    // The lookup cannot miss, as order holds only keys of groups. Neither container changes once
    // the first task has started, so the pointer and the captured reference to the code name stay
    // valid.
    const std::vector<tmsg::TaskState>* group = &groups.find(code)->second;
    // The async policy starts a thread at once; a deferred task would run only inside get(), one
    // group after another. The futures are declared after order and groups and wait for their
    // tasks when destroyed, so no task outlives the data it reads, even when a get() throws.
    pending.push_back(
        std::async(std::launch::async, [this, &code, group, ahead] { return ReportTaskStates(code, *group, ahead); }));
  }
  for (auto& f : pending) {
    Report r = f.get();
    if (!r.status.ok()) TLOGF_ERROR("[UpdateTasksState] ReportTaskStates err: %s\n", r.status.error().message.c_str());
    for (auto& s : r.refused) refused.push_back(std::move(s));
  }
  return refused;
}

TransferResult<std::string> Reporter::PostTransfer(const std::string& path, const std::string& json_body) {
  auto mcs = models::GetManageCenters(*o_.db);
  if (!mcs.ok()) {
    TLOGF_ERROR("relay %s: manage centers not read: %s\n", path.c_str(), mcs.error().message.c_str());
    return transfer::service::ErrDBFailed;
  }
  if (mcs->empty()) {
    TLOGF_ERROR("relay %s: no transfer service in manage_center\n", path.c_str());
    return transfer::service::ErrInternalServiceAccessFailed;
  }
  const models::ManageCenter& mc = mcs->front();
  // The token names its audience, so it has to be made for the same row whose URL is called.
  http::HeaderMap h = Bearer(GetJWT(mc.codename));
  std::string url = mc.url + "/tarni/api/v1" + path;
  auto rsp = http::CallJSONText("POST", url, &json_body, &h, o_.relay_timeout);
  if (!rsp.ok()) {
    TLOGF_ERROR("relay to %s failed: %s\n", url.c_str(), rsp.error().message.c_str());
    // No answer came, so 404 stands in for a status and the text tells why. A 404 sent by the
    // service itself goes through the next branch and has an empty text.
    return TransferError{404, 0, rsp.error().message};
  }
  if (rsp->status < 200 || rsp->status > 299) {
    TLOGF_ERROR("relay to %s answered %d\n", url.c_str(), rsp->status);
    return TransferError{rsp->status, 0, ""};
  }
  return http::FetchBody(*rsp);
}

}  // namespace tarni::zone::service
