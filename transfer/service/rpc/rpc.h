#pragma once
// The transfer service's clients of the manager's private API (`Manage`) and
// of the zones' API (`Zone`), and the zone tokens the zone calls carry.
//
//   rpc::Settings s;                       // from [rpc] at start-up
//   auto manage = std::make_shared<rpc::Manage>(s);
//   msg::ZoneA z;
//   if (auto st = manage->GetZoneA(zone_id, &z); !st.ok()) ... st.error().code ...
//   auto tokens = std::make_shared<rpc::ZoneTokens>(s.zone_token_salt, codename);
//   rpc::Zone zone(z, tokens, s.zone_timeout);
//   msg::TaskRsp rsp;
//   if (auto st = zone.Upload(req, &rsp); !st.ok()) ...
//
// Every call returns a utils::Status: the callee's error answer in the
// status form of wire/error/error.h (its "errno" in `code`, its "errmsg" as the
// message, the kind from its HTTP status; service::ToAnswer gives the record
// back), or a transport, time-out or decoding failure of code 100 carrying
// the failure's kind and text (answered 500). Nothing is
// retried. Whether the manager is called at all ([rpc] use_manage_rpc) is the
// caller's decision; the client never looks at the switch.
//
// The manager's private API is a route of the system's own programs: every
// manager call carries the installation's service key. Ids placed into URL
// paths are percent-encoded, so no id can change the route.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/error/error.h"
#include "utils/utils/json/json.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/status/status.h"

namespace tarni::transfer::rpc {

using Status = utils::Status;

// The salt that precedes a zone's secret key in the key of its tokens: 21
// letters and digits, the same value in every program that signs or checks
// zone tokens ([rpc] zone_token_salt overrides it for a whole installation).
inline constexpr const char* kDefaultZoneTokenSalt = utils::jwt::kDefaultZoneTokenSalt;

struct Settings {
  bool use_manage_rpc = false;
  std::string manage_url;  // base URL of the manager
  std::chrono::milliseconds manager_timeout{15000};
  std::chrono::milliseconds zone_timeout{15000};
  // Re-index calls: above 0 their own time-out, else zone_timeout.
  std::chrono::milliseconds reindex_timeout{0};
  std::string service_key;
  std::string zone_token_salt = kDefaultZoneTokenSalt;
};

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string EscapePathSegment(std::string_view s);
// "a=1&b=x%20y" with the keys in name order and the values encoded.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// --------------------------------------------------------------- manager

class Manage {
 public:
  explicit Manage(Settings s);

  Status CheckUsers(const std::string& project_id, const std::vector<std::string>& user_ids,
                        std::vector<int64_t>* out);
  Status GetZoneA(const std::string& zone_id, msg::ZoneA* out);
  Status GetProject(const std::string& project_id, msg::Project* out);
  Status GetUserPermission(const std::string& project_id, const std::string& user_id,
                               msg::GetProjectPermissionRsp* out);
  Status GetUsersInfo(const std::vector<std::string>& user_ids, std::vector<msg::UserInfoEx>* out);
  // The one record; *found false (and no error) when the answer does not hold exactly one.
  Status GetUserInfo(const std::string& user_id, msg::UserInfoEx* out, bool* found);
  // Posts the package event (its JSON text); the answer body is not read on 200.
  Status NotifyPackageEvent(const std::string& event_json);
  Status UserAuth(const std::string& auth_type, const std::string& token, int64_t* ret);
  Status CheckAppActive(const std::string& auth_type, const std::string& token, int64_t* ret);
  // op 1 upload, 2 download; size sent only when above 0.
  Status CheckTransfer(const std::string& user_id, int64_t op, int64_t size, int64_t* ret);
  Status PrivateKeepalive(const std::string& user_id);

  const Settings& settings() const { return s_; }

 private:
  struct Answer;
  Answer Call(const char* method, const std::string& route, const std::string* body,
              const std::vector<std::pair<std::string, std::string>>& extra_headers);
  Settings s_;
};

// --------------------------------------------------------------- zone tokens

// Signs the zone tokens of this program: HS256 with the claims "iss" (the
// program's code name) and "aud" (the zone id), no time claims, key = salt +
// the zone's secret key. A signed token is kept in process memory with a
// digest of the key that signed it, and signed anew when the zone's key
// changes.
class ZoneTokens {
 public:
  ZoneTokens(std::string salt, std::string codename);
  // The token for the zone; "" in *err when signing worked.
  std::string Get(const msg::ZoneA& zone, std::string* err);
  // Signs a fresh token.
  std::string Generate(const msg::ZoneA& zone, std::string* err) const;
  // Key of the tokens of a zone with this secret key.
  std::string Key(std::string_view secret_key) const { return cache_.Key(secret_key); }
  const std::string& codename() const { return codename_; }
  // Tokens signed so far (the cache spares the others).
  uint64_t signed_count() const;

 private:
  std::string codename_;
  mutable utils::jwt::ZoneTokenCache cache_;
};

// --------------------------------------------------------------- zone

class Zone {
 public:
  Zone(msg::ZoneA zone, std::shared_ptr<ZoneTokens> tokens, std::chrono::milliseconds timeout);

  Status Upload(const msg::UploadReq& req, msg::TaskRsp* out);
  Status Download(const msg::DownloadReq& req, msg::TaskRsp* out);
  Status UbexTest(const msg::UbexTestTaskReq& req, msg::UbexTestTaskRsp* out);
  Status StopTasks(const std::vector<std::string>& task_ids);
  Status DeleteFiles(const std::vector<msg::FileInfo>& files);

  // GET "/zone/api/v1" + path, the body decoded into *out.
  template <class T>
  Status Get(const std::string& path, T* out) {
    std::string body;
    if (Status st = SendWithTimeOut("GET", path, nullptr, timeout_, &body); !st.ok()) return st;
    if (auto d = utils::json::Decode(body, *out); !d.ok())
      return service::Failure(utils::ErrorKind::kProtocol, "decode answer: " + d.error().message);
    return {};
  }
  // POST "/zone/api/v1" + path with the JSON text; the answer is discarded.
  Status Post(const std::string& path, const std::string& json_body);
  // POST with the JSON text and the given time-out (0: none); the raw answer.
  Status PostReturnBody(const std::string& path, const std::string& json_body,
                            std::chrono::milliseconds timeout, std::string* out);
  // The common step: sends with the token, reads the body, maps a non-200
  // answer to the zone's error.
  Status SendWithTimeOut(const char* method, const std::string& path, const std::string* json_body,
                             std::chrono::milliseconds timeout, std::string* body);

  const msg::ZoneA& zone() const { return zone_; }

 private:
  Status Exchange(const char* method, const std::string& path, const std::string* json_body,
                      std::chrono::milliseconds timeout, std::string* body);
  msg::ZoneA zone_;
  std::shared_ptr<ZoneTokens> tokens_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarni::transfer::rpc
