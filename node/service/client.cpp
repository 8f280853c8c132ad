/*
 * Keeps the node known to its zone: it registers when there is no account, logs in, sends
 * keep-alives from its own thread and reports task states. Online runs the first two steps and
 * then starts that thread, which logs in again by itself when the zone stops accepting the
 * keep-alives. Account, token, zone id and the stop flag are shared between threads under one
 * mutex. Every wait between attempts also watches the stop flag, which is not cleared again, so a
 * stopped client cannot go online a second time.
 */
#include "node/service/client.h"

#include "wire/error/error.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace http = utils::http;
using utils::Error;
using utils::ErrorKind;

namespace {
// Compared with the error code of a failed keep-alive. FromServiceError puts the zone's errno
// there, so a decodable answer with errno 106 leads to a new login at once.
constexpr int64_t kErrnoNotAllowed = 106;

// A service error answer as an error value: the errno is the code.
Error FromServiceError(int status, const std::string& body) {
  transfer::service::Error se;
  // A 5xx is the zone (or what stands before it) unable to serve now,
  // whatever its body says.
  if (auto st = utils::json::Decode(body, se); !st.ok())
    return Error::Make(status >= 500 ? ErrorKind::kUnavailable : ErrorKind::kProtocol,
                       "status " + std::to_string(status) + ", undecodable error body: " + st.error().message, status);
  se.http_code = status;
  // The status alone picks the kind, while the code comes from the body: status 401 with errno 101
  // gives kPermission and code 101. Without a decodable body the code is the HTTP status itself.
  ErrorKind k = status >= 500 ? ErrorKind::kUnavailable
                : (status == 401 || status == 403) ? ErrorKind::kPermission
                                                   : ErrorKind::kInvalidArgument;
  return Error::Make(k, se.String(), int(se.code));
}
}  // namespace

Client::Client(ClientOptions o) : o_(std::move(o)) {}

Client::~Client() { Stop(); }

void Client::SetAccount(std::string node_id, std::string password) {
  std::lock_guard<std::mutex> l(mu_);
  node_id_ = std::move(node_id);
  password_ = std::move(password);
  // The digest is made once here, so CallIdentity need not compute it for each request. An empty
  // password keeps an empty digest instead of the digest of an empty string.
  password_digest_ = password_.empty() ? std::string() : zone::msg::NodePasswordDigest(password_);
}

std::string Client::NodeId() const {
  std::lock_guard<std::mutex> l(mu_);
  return node_id_;
}
std::string Client::ZoneId() const {
  std::lock_guard<std::mutex> l(mu_);
  return zone_id_;
}
std::string Client::Token() const {
  std::lock_guard<std::mutex> l(mu_);
  return token_;
}
zone::msg::NodeCallIdentity Client::CallIdentity() const {
  std::lock_guard<std::mutex> l(mu_);
  // All three values are copied under one lock, so a login or registration in another thread
  // cannot mix old and new ones in an answer.
  return {zone_id_, node_id_, password_digest_};
}

bool Client::SleepFor(milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // wait_for returns the value of the predicate, so the negation gives true when the whole time
  // passed and false when a stop came. Callers leave their loop on false.
  return !cv_.wait_for(l, d, [&] { return stop_; });
}

void Client::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The lock is released before the join because the keep-alive thread needs it to see stop_. The
  // comparison of ids keeps that thread from joining itself, and a repeated call finds nothing
  // left to join.
  if (keepalive_.joinable() && keepalive_.get_id() != std::this_thread::get_id()) keepalive_.join();
}

utils::Result<std::string> Client::Post(const std::string& path, const std::string& body, bool auth,
                                        milliseconds timeout, bool register_key) {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
  // Token() takes the mutex, so Post must not be called with mu_ held. The token is read anew for
  // each request and follows a login made in between.
  if (auth) h.emplace_back("Authorization", "Bearer " + Token());
  if (register_key) h.emplace_back(zone::msg::kRegisterKeyHeader, o_.register_key);
  http::CallOptions co;
  co.timeout = timeout;
  co.source_address = o_.source_address;
  auto rsp = http::Perform("POST", o_.zone_url + path, body, h, co);
  if (!rsp.ok()) return rsp.error();
  // Only 200 counts as success; any other status, 201 and 204 included, goes down the error path.
  if (rsp->status != 200) return FromServiceError(rsp->status, rsp->body);
  return std::move(rsp->body);
}

utils::Result<std::map<std::string, std::string>> Client::FetchInstanceMetaData() {
  std::map<std::string, std::string> m;
  http::CallOptions co;
  co.timeout = o_.metadata_timeout;
  co.own_connection = true;
  for (const char* key : {"instance-type", "instance-id", "local-ipv4", "public-ipv4"}) {
    auto rsp = http::Perform("GET", o_.metadata_url + "/latest/meta-data/" + key, "", {}, co);
    if (!rsp.ok()) return rsp.error();
    // An instance may have no public address, so a 404 for that one key becomes an empty value.
    // For the other keys it is a failure, and a failure at any key discards the values read so
    // far.
    if (rsp->status == 404 && std::string_view(key) == "public-ipv4") {
      m[key] = "";
      continue;
    }
    if (rsp->status != 200)
      return Error::Make(ErrorKind::kUnavailable, std::string("instance metadata ") + key + ": " + rsp->status_text,
                         rsp->status);
    m[key] = rsp->body;
  }
  return m;
}

bool Client::Online() {
  zmsg::NodeRegisterReq reg;
  reg.priority = 0;
  reg.type = o_.type;
  while (true) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return false;
    }
    if (NodeId().empty()) {
      TLOGF_INFO("node id is not existed, register first\n");
      // Once fetched, the metadata stays in reg, so a registration that is repeated after a
      // refusal does not fetch it again.
      if (o_.type == "aws" && reg.aws.empty()) {
        auto md = FetchInstanceMetaData();
        if (!md.ok()) {
          TLOGF_ERROR("get aws instance meta data failed, %s\n", md.error().message.c_str());
          if (!SleepFor(o_.retry_wait)) return false;
          continue;
        }
        reg.aws = *md;
        std::string text;
        for (const auto& [k, v] : reg.aws) text += (text.empty() ? "" : " ") + k + ":" + v;
        TLOGF_INFO("aws meta: map[%s]\n", text.c_str());
      }
      auto body =
          Post("/zone/api/v1/nodes/register", utils::json::Encode(reg), false, std::chrono::seconds(10), true);
      zmsg::NodeRegisterRsp rsp;
      utils::Status st = body.ok() ? utils::json::Decode(*body, rsp) : utils::Status(body.error());
      // An empty id has to count as a failure: stored as the account, it would send the loop
      // straight back to registering.
      if (st.ok() && rsp.node_id.empty()) st = Error::Make(ErrorKind::kProtocol, "registration answer without node_id");
      if (!st.ok()) {
        TLOGF_ERROR("node register failed, error:%s\n", st.error().message.c_str());
        if (!SleepFor(o_.retry_wait)) return false;
        continue;
      }
      SetAccount(rsp.node_id, rsp.password);
      if (o_.on_registered) {
        // The account is kept in memory either way; a failed rewrite was
        // logged by the handler and means a new registration at next start.
        (void)o_.on_registered(rsp);
      }
      if (!SleepFor(o_.after_register_wait)) return false;
      // The next round finds the node id that SetAccount stored and goes on to the login.
      continue;
    }
    if (LoginLoop()) break;
    return false;
  }
  // Assigning to a std::thread that is still joinable ends the process, so an earlier keep-alive
  // thread is joined first.
  if (keepalive_.joinable()) keepalive_.join();
  keepalive_ = std::thread([this] { KeepaliveLoop(); });
  return true;
}

bool Client::LoginLoop() {
  // The request is built again in each round, so a repeated login sends the current account,
  // addresses and storages. The account is copied under the lock, but the callbacks and the post
  // run without it. Any failure, a refused password included, is tried again until a stop.
  while (true) {
    TLOGF_INFO("%s login\n", String().c_str());
    zmsg::NodeLoginReq req;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return false;
      req.id = node_id_;
      req.password = password_;
    }
    req.version = o_.version;
    req.ubex_version = o_.ubex_version;
    if (o_.os) req.os = o_.os();
    if (o_.interface_addrs) req.interface_addrs = o_.interface_addrs();
    if (o_.gather_storages) req.storages = o_.gather_storages();
    auto body = Post("/zone/api/v1/nodes/login", utils::json::Encode(req), false, o_.call_timeout);
    zmsg::NodeLoginRsp rsp;
    utils::Status st = body.ok() ? utils::json::Decode(*body, rsp) : utils::Status(body.error());
    if (st.ok() && rsp.token.empty()) st = Error::Make(ErrorKind::kProtocol, "login answer without Token");
    if (st.ok()) {
      {
        // Token and zone id change under one lock, so a reader does not get the new token while
        // the old zone id is still being replaced.
        std::lock_guard<std::mutex> l(mu_);
        token_ = rsp.token;
        zone_id_ = rsp.zone_id;
      }
      ++logins_;
      TLOGF_INFO("node %s login ok, got zone id:%s\n", req.id.c_str(), rsp.zone_id.c_str());
      return true;
    }
    TLOGF_ERROR("node login failed, error:%s\n", st.error().message.c_str());
    if (!SleepFor(o_.retry_wait)) return false;
  }
}

utils::Status Client::Keepalive(bool with_info) {
  zmsg::NodeKeepaliveReq req;
  // Without a gather_info callback even a call that asks for the information sends a plain
  // keep-alive.
  if (with_info && o_.gather_info) req.info = o_.gather_info();
  auto body = Post("/zone/api/v1/nodes/keepalive", zmsg::EncodeKeepalive(req), true, o_.call_timeout);
  if (!body.ok()) return body.error();
  return utils::Status::Ok();
}

void Client::KeepaliveLoop() {
  using Clock = std::chrono::steady_clock;
  while (true) {
    TLOGF_INFO("%s keepalive info\n", String().c_str());
    // The first keep-alive after a login carries the information at once. If it fails it already
    // counts as one, so two more failures in a row reach the limit of three.
    int failures = Keepalive(true).ok() ? 0 : 1;
    auto next_plain = Clock::now() + o_.keepalive_interval;
    auto next_info = Clock::now() + o_.info_interval;
    bool again = false;
    while (!again) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_until(l, std::min(next_plain, next_info), [&] { return stop_; });
        if (stop_) {
          TLOGF_INFO("quit keepalive timer");
          return;
        }
      }
      auto now = Clock::now();
      bool info = now >= next_info;
      bool plain = now >= next_plain;
      // Two due times share one wait. With intervals of, say, 10 s and 60 s, the tick at 60 s
      // finds both due, sends one call with the information and moves both forward.
      if (!info && !plain) continue;
      // A keep-alive that carries the information stands for a plain one
      // due at the same moment.
      if (info) next_info += o_.info_interval;
      // The due time moves on from its old value, not from now, so a slow call does not shift the
      // rhythm; a tick missed meanwhile is made up at once.
      if (plain) next_plain += o_.keepalive_interval;
      utils::Status st = Keepalive(info);
      if (st.ok()) {
        // Only failures in a row count: fail, fail, success, fail leaves the counter at 1.
        failures = 0;
        continue;
      }
      if (st.error().code == kErrnoNotAllowed) {
        TLOGF_ERROR("node keepalive not allowed, maybe offline, try online again\n");
        again = true;
        break;
      }
      ++failures;
      TLOGF_ERROR("node keepalive failed, error:%s, times:%d\n", st.error().message.c_str(), failures);
      if (failures >= 3) {
        TLOGF_ERROR("node keepalive failed too many times, try online again\n");
        again = true;
      }
    }
    TLOGF_INFO("quit keepalive timer");
    // The pause comes before the login, whose own loop repeats until it works or a stop comes.
    // After a login the outer loop starts over with a zero or one failure count and new due times.
    if (!SleepFor(o_.reonline_wait)) return;
    if (!LoginLoop()) return;
  }
}

utils::Status Client::Logout() {
  auto body = Post("/zone/api/v1/nodes/logout", "{}", true, std::chrono::seconds(10));
  if (!body.ok()) return body.error();
  return utils::Status::Ok();
}

// Sends a batch and sorts the result into three cases. A call that failed sets only error, so
// nothing is known of any single state; states the zone sent back set both unaccepted and error;
// full acceptance leaves both empty. An empty batch makes no call.
PostOutcome Client::ReportTaskStates(const std::vector<msg::TaskState>& states) {
  PostOutcome out;
  if (states.empty()) return out;
  auto body = Post("/zone/api/v1/nodes/tasks/state", utils::json::Encode(states), true, o_.call_timeout);
  if (!body.ok()) {
    TLOGF_ERROR("[ReportTaskStates] POST to URL %s with %zu states err: %s", (o_.zone_url + "/zone/api/v1/nodes/tasks/state").c_str(),
                states.size(), body.error().message.c_str());
    out.error = body.error();
    return out;
  }
  std::string_view text = *body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::vector<msg::TaskState> unaccepted;
  // An empty body or a JSON null means that the zone took every state, so only other text is
  // decoded as the list of those it did not take.
  if (!text.empty() && text.rfind("null", 0) != 0) {
    if (auto st = utils::json::Decode(*body, unaccepted); !st.ok()) {
      TLOGF_ERROR("[ReportTaskStates] UnmarshalBody(body: %s) err: %s", body->c_str(), st.error().message.c_str());
      out.error = Error::Make(ErrorKind::kProtocol, st.error().message);
      return out;
    }
  }
  if (!unaccepted.empty()) {
    std::string list;
    for (const auto& s : unaccepted)
      list += (list.empty() ? "" : ", ") + ("[task_id: " + s.task_id + ", file_id: " + s.file_id +
                                            ", seg_id: " + s.segment_id + ", state: " + std::to_string(s.state) + "]");
    TLOGF_ERROR("[ReportTaskStates] unreportedStates [%s]", list.c_str());
    // The list goes back to the caller along with the error. If 3 states were sent and 1 came
    // back, unaccepted holds that one and the other 2 count as taken.
    out.unaccepted = std::move(unaccepted);
    out.error = Error::Make(ErrorKind::kStatement, "Failed to update task statuses");
  }
  TLOGF_DEBUG("[ReportTaskStates] trying to report states (count %zu), unreported (count %zu)", states.size(),
              out.unaccepted.size());
  return out;
}

}  // namespace tarni::node::service
