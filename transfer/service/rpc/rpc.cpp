/*
 * Makes the HTTP calls to the manager and to the zones and turns their answers into a `Status` and
 * a decoded record. Manager requests go through `Manage::Call`, which adds the service key; zone
 * requests go through `Zone::Exchange`, which adds a bearer token obtained from `ZoneTokens`. On
 * both paths a transport failure is looked at first, then a status other than 200, and only then
 * is the body used. Output parameters therefore have a meaning only when the returned status is
 * ok.
 */
#include "transfer/service/rpc/rpc.h"

#include <openssl/evp.h>

#include "transfer/service/rpc/hs256.h"
#include "utils/utils/http/client.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::rpc {

namespace http = utils::http;
namespace json = utils::json;

namespace {
constexpr const char* kManagerPrefix = "/manager_private/api/v1";
constexpr const char* kZonePrefix = "/zone/api/v1";

// Ids are joined as they stand, so an id that contains a comma would read as two. An empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out;
}


// A non-200 answer as the callee's error, or the decoding failure.
utils::Error PeerError(const http::ClientResponse& rsp) {
  service::Error err;
  // Parsed without exceptions and tested for an object first, so an HTML error page or an empty
  // body gives a message with the status and not a bare decoding error.
  json::Value v = json::Value::parse(rsp.body, nullptr, false);
  if (!v.is_object())
    return service::Failure(utils::ErrorKind::kProtocol, "status " + rsp.status_text + ", error body is not a JSON object");
  if (auto d = json::Decode(rsp.body, err); !d.ok())
    return service::Failure(utils::ErrorKind::kProtocol,
                            "status " + rsp.status_text + ", decode error body: " + d.error().message);
  // Set after decoding, so that the status of the response wins over whatever the body says.
  err.http_code = rsp.status;
  return service::ToStatus(err);
}

template <class T>
Status DecodeInto(const std::string& body, T* out) {
  if (auto d = json::Decode(body, *out); !d.ok())
    return service::Failure(utils::ErrorKind::kProtocol, "decode answer: " + d.error().message);
  return {};
}
}  // namespace

// Leaves the unreserved characters of RFC 3986 alone and writes other bytes as %XX: "a/b" becomes
// "a%2Fb", so a slash or '?' in an id can't change the route.
std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taken as `unsigned char` because the bytes of UTF-8 text are 0x80 and above; as negative
  // numbers they would index outside `hex`. Byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The map puts the parameters in key order: `user_id` "u 1" and `size` "5" give
// "size=5&user_id=u%201". A space becomes %20, not '+'.
std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += EscapePathSegment(k);
    out += '=';
    out += EscapePathSegment(v);
  }
  return out;
}

// --------------------------------------------------------------- manager

struct Manage::Answer {
  Status failure;  // transport failure
  // Filled only when `failure` is ok, and its status may still be an error.
  http::ClientResponse rsp;
};

Manage::Manage(Settings s) : s_(std::move(s)) {}

// Any HTTP status counts as an answer here, so callers check `failure` first and the status next.
// `route` is appended unchanged: it must start with a slash and have its ids already escaped.
Manage::Answer Manage::Call(const char* method, const std::string& route, const std::string* body,
                            const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  Answer a;
  http::HeaderMap h;
  http::AddServiceKey(h, s_.service_key);
  for (const auto& [k, v] : extra_headers) h[k].push_back(v);
  std::string url = s_.manage_url + kManagerPrefix + route;
  auto r = http::CallJSONText(method, url, body, &h, s_.manager_timeout);
  if (!r.ok()) {
    a.failure = service::Failure(r.error().kind, r.error().message);
    return a;
  }
  a.rsp = std::move(*r);
  return a;
}

Status Manage::CheckUsers(const std::string& project_id, const std::vector<std::string>& user_ids,
                              std::vector<int64_t>* out) {
  // The joined list is escaped as one value: project p1 with users a and b asks for
  // "/chk_project_user?project_id=p1&users_id=a%2Cb".
  auto a = Call("GET", "/chk_project_user?" + EncodeQuery({{"project_id", project_id}, {"users_id", Join(user_ids)}}),
                nullptr, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return DecodeInto(a.rsp.body, out);
}

Status Manage::GetZoneA(const std::string& zone_id, msg::ZoneA* out) {
  auto a = Call("GET", "/zones/" + EscapePathSegment(zone_id), nullptr, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return DecodeInto(a.rsp.body, out);
}

Status Manage::GetProject(const std::string& project_id, msg::Project* out) {
  TLOGF_DEBUG("rpc project info, %s\n", project_id.c_str());
  auto a = Call("GET", "/projects/" + EscapePathSegment(project_id), nullptr, {});
  if (!a.failure.ok()) return a.failure;
  // Logged before the status check, so the body of an error answer shows up in the debug log as
  // well.
  TLOGF_DEBUG("GetProject, body: %s", a.rsp.body.c_str());
  if (a.rsp.status != 200) return PeerError(a.rsp);
  if (Status st = DecodeInto(a.rsp.body, out); !st.ok()) return st;
  TLOGF_DEBUG("GetProject, result: %s", json::Encode(*out).c_str());
  return {};
}

Status Manage::GetUserPermission(const std::string& project_id, const std::string& user_id,
                                     msg::GetProjectPermissionRsp* out) {
  auto a = Call("GET",
                "/projects/" + EscapePathSegment(project_id) + "/members/permission?" +
                    EncodeQuery({{"user_id", user_id}}),
                nullptr, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return DecodeInto(a.rsp.body, out);
}

Status Manage::GetUsersInfo(const std::vector<std::string>& user_ids, std::vector<msg::UserInfoEx>* out) {
  // Built for the log line only, as ["a" "b"]; the request below uses the comma-joined form.
  std::string quoted = "[";
  for (size_t i = 0; i < user_ids.size(); ++i) quoted += (i ? " \"" : "\"") + user_ids[i] + "\"";
  quoted += "]";
  TLOGF_DEBUG("rpc get user info, %s\n", quoted.c_str());
  auto a = Call("GET", "/user_info?" + EncodeQuery({{"users_id", Join(user_ids)}}), nullptr, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return DecodeInto(a.rsp.body, out);
}

// An unknown user is not an error: unless the manager returns exactly one record, the result is ok
// with `*found` false and `*out` untouched. A caller that passes no `found` can't tell the two
// cases apart.
Status Manage::GetUserInfo(const std::string& user_id, msg::UserInfoEx* out, bool* found) {
  std::vector<msg::UserInfoEx> users;
  if (found) *found = false;
  if (Status st = GetUsersInfo({user_id}, &users); !st.ok()) return st;
  if (users.size() == 1) {
    *out = std::move(users[0]);
    if (found) *found = true;
  }
  return {};
}

// The text is sent as given, so the caller must have encoded the event already. The body of a 200
// answer is ignored.
Status Manage::NotifyPackageEvent(const std::string& event_json) {
  auto a = Call("POST", "/pkg_events", &event_json, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return {};
}

namespace {
// The answer that `/auth` and `/chk_app_active` have in common.
struct AuthRsp {
  int64_t ret = 0;
  TARNI_JSON(s, f) { f("ret", s.ret); }
};
}  // namespace

// The credentials travel as headers and so stay out of the URL. An ok status means only that the
// manager answered; its verdict is in `*ret`, which the caller must check as well.
Status Manage::UserAuth(const std::string& auth_type, const std::string& token, int64_t* ret) {
  auto a = Call("GET", "/auth", nullptr, {{"x-us-authtype", auth_type}, {"x-us-token", token}});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  AuthRsp r;
  if (Status st = DecodeInto(a.rsp.body, &r); !st.ok()) return st;
  *ret = r.ret;
  return {};
}

// Sends the same headers as `UserAuth` to another route; here too the verdict is in `*ret` and not
// in the status.
Status Manage::CheckAppActive(const std::string& auth_type, const std::string& token, int64_t* ret) {
  auto a = Call("GET", "/chk_app_active", nullptr, {{"x-us-authtype", auth_type}, {"x-us-token", token}});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  AuthRsp r;
  if (Status st = DecodeInto(a.rsp.body, &r); !st.ok()) return st;
  *ret = r.ret;
  return {};
}

Status Manage::CheckTransfer(const std::string& user_id, int64_t op, int64_t size, int64_t* ret) {
  std::map<std::string, std::string> q{{"user_id", user_id}, {"op_type", std::to_string(op)}};
  // A size of zero or less is left out of the query. User u1 with op 1 and size 10 gives
  // "op_type=1&size=10&user_id=u1"; with size 0 the middle part is missing.
  if (size > 0) q["size"] = std::to_string(size);
  auto a = Call("GET", "/check_op?" + EncodeQuery(q), nullptr, {});
  if (!a.failure.ok()) return a.failure;
  if (a.rsp.status != 200) return PeerError(a.rsp);
  // Read as a map so that an answer without "ret" can be recognised; it is reported as 0.
  std::map<std::string, int64_t> m;
  if (Status st = DecodeInto(a.rsp.body, &m); !st.ok()) return st;
  auto it = m.find("ret");
  *ret = it == m.end() ? 0 : it->second;
  return {};
}

Status Manage::PrivateKeepalive(const std::string& user_id) {
  // Encoding the id as JSON adds the quotes and escapes special characters in it.
  std::string body = "{\"user_id\":" + json::Encode(user_id) + "}";
  auto a = Call("POST", "/keepalive", &body, {});
  if (!a.failure.ok()) {
    // Only transport failures are logged here; an error answer from the manager is just returned.
    TLOG_ERROR << a.failure.error().message;
    return a.failure;
  }
  if (a.rsp.status != 200) return PeerError(a.rsp);
  return {};
}

// --------------------------------------------------------------- zone tokens

ZoneTokens::ZoneTokens(std::string salt, std::string codename)
    : codename_(std::move(codename)), cache_(std::move(salt)) {}

// Signs through `cache_.Sign`, where `Get` goes through `cache_.Get`. On failure the token is
// empty and `*err` holds the reason; on success `*err` is cleared, so a caller may test it alone.
// `err` may be null.
std::string ZoneTokens::Generate(const msg::ZoneA& zone, std::string* err) const {
  auto t = cache_.Sign(codename_, zone.id, zone.secret_key);
  if (err) *err = t.ok() ? std::string() : "sign zone token: " + t.error().message;
  return t.ok() ? *t : std::string();
}

std::string ZoneTokens::Get(const msg::ZoneA& zone, std::string* err) {
  auto t = cache_.Get(codename_, zone.id, zone.secret_key);
  if (err) *err = t.ok() ? std::string() : "sign zone token: " + t.error().message;
  return t.ok() ? *t : std::string();
}

uint64_t ZoneTokens::signed_count() const { return cache_.signed_count(); }

// --------------------------------------------------------------- zone

Zone::Zone(msg::ZoneA zone, std::shared_ptr<ZoneTokens> tokens, std::chrono::milliseconds timeout)
    : zone_(std::move(zone)), tokens_(std::move(tokens)), timeout_(timeout) {}

// The one path for zone requests. `path` is appended unescaped and must start with a slash.
// `*body` is written only after a 200 answer, and `body` must not be null. A `timeout` of zero or
// less is replaced by 365 days.
Status Zone::Exchange(const char* method, const std::string& path, const std::string* json_body,
                          std::chrono::milliseconds timeout, std::string* body) {
  std::string url = zone_.host + kZonePrefix + path;
  TLOGF_DEBUG("%s", url.c_str());
  std::string err;
  std::string token = tokens_->Get(zone_, &err);
  // A token that can't be signed ends the call before anything is sent to the zone.
  if (!err.empty()) return service::Failure(utils::ErrorKind::kInternal, err);
  http::HeaderMap h;
  h["Authorization"].push_back("Bearer " + token);
  // A time-out of 0 waits without limit.
  auto t = timeout.count() > 0 ? timeout : std::chrono::milliseconds(std::chrono::hours(24 * 365));
  auto r = http::CallJSONText(method, url, json_body, &h, t);
  if (!r.ok()) return service::Failure(r.error().kind, r.error().message);
  if (r->status != 200) return PeerError(*r);
  *body = http::FetchBody(*r);
  return {};
}

// Gives callers `Exchange` with a time-out of their own in place of `timeout_`; the answer's body
// is handed back undecoded.
Status Zone::SendWithTimeOut(const char* method, const std::string& path, const std::string* json_body,
                                 std::chrono::milliseconds timeout, std::string* body) {
  return Exchange(method, path, json_body, timeout, body);
}

Status Zone::Upload(const msg::UploadReq& req, msg::TaskRsp* out) {
  // `text` is the request and `body` receives the answer, which is decoded only if the exchange
  // succeeded.
  std::string text = json::Encode(req), body;
  if (Status st = Exchange("POST", "/upload", &text, timeout_, &body); !st.ok()) return st;
  return DecodeInto(body, out);
}

Status Zone::Download(const msg::DownloadReq& req, msg::TaskRsp* out) {
  std::string text = json::Encode(req), body;
  if (Status st = Exchange("POST", "/download", &text, timeout_, &body); !st.ok()) return st;
  return DecodeInto(body, out);
}

Status Zone::UbexTest(const msg::UbexTestTaskReq& req, msg::UbexTestTaskRsp* out) {
  std::string text = json::Encode(req), body;
  if (Status st = Exchange("POST", "/ubex_test", &text, timeout_, &body); !st.ok()) return st;
  return DecodeInto(body, out);
}

Status Zone::StopTasks(const std::vector<std::string>& task_ids) {
  // The answer isn't used, but `Exchange` needs a string to write it to.
  std::string text = json::Encode(task_ids), body;
  return Exchange("POST", "/tasks/stop", &text, timeout_, &body);
}

// Sends the file list as the JSON body of a DELETE request, not in the URL.
Status Zone::DeleteFiles(const std::vector<msg::FileInfo>& files) {
  std::string text = json::Encode(files), body;
  return Exchange("DELETE", "/files", &text, timeout_, &body);
}

// For requests whose answer doesn't matter beyond its status; `json_body` must already be JSON
// text.
Status Zone::Post(const std::string& path, const std::string& json_body) {
  std::string body;
  return Exchange("POST", path, &json_body, timeout_, &body);
}

// Like `Post`, but with the caller's time-out and with the body returned; `*out` keeps its old
// content on failure.
Status Zone::PostReturnBody(const std::string& path, const std::string& json_body,
                                std::chrono::milliseconds timeout, std::string* out) {
  return Exchange("POST", path, &json_body, timeout, out);
}

}  // namespace tarni::transfer::rpc
