#pragma once
// Clients of the manager's private API, the transfer service's private API,
// the notification service and the zones' API, as the consoles call them.
//
// Every identifier and query value put into a URL is percent-encoded, so an
// id such as "x/../../zone/Z" stays one path segment. Calls to the manager,
// the transfer service and the notification service carry the installation's
// service key; zone calls carry the zone token (HS256 over the zone-token salt
// and the zone's secret key, iss = the manager code, aud = [zone id]).
//
// A call's outcome: `failure` for transport, time-out and decoding failures
// (also a non-200 answer whose body is no JSON object, such as a proxy's HTML
// page), `rpc` for an answer with another status than 200 (its status, errno
// and errmsg), else the value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_common/domain/models/models.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/status/status.h"
#include "wire/manager/records.h"
#include "wire/zone/records.h"

namespace tarni::admin::rpc {

using utils::Error;
using utils::http::HeaderMap;

// The answer of a service with a status other than 200.
struct RPCError {
  int http_code = 0;
  int64_t code = 0;    // errno
  std::string reason;  // errmsg
  TARNI_JSON(s, f) {
    f("errno", s.code);
    f("errmsg", s.reason, json::kOmitEmpty);
  }
  // "<Error(http:%d code:%d reason:%s)>"
  std::string Text() const;
};

// A refused manager login: the RPCError fields and the failed-attempt count.
struct LoginError {
  int http_code = 0;
  int64_t code = 0;
  std::string reason;
  int64_t err_cnt = 0;
  TARNI_JSON(s, f) {
    f("errno", s.code);
    f("errmsg", s.reason, json::kOmitEmpty);
    f("err_cnt", s.err_cnt);
  }
  std::string Text() const;
};

template <class T, class E = RPCError>
struct Outcome {
  T value{};
  std::optional<E> rpc;
  std::optional<Error> failure;
  bool ok() const { return !rpc && !failure; }
};
struct Nothing {};

// One path segment / one query value, percent-encoded (RFC 3986 unreserved
// characters stay as they are).
std::string EscapeSegment(std::string_view s);
std::string EscapeQueryValue(std::string_view s);

// The manager's report of a user's sign-in and app state.
using UserStatus = wire::manager::UserStatus;

struct LoginReq {
  std::string account, email, password, os_type, os_detail;
  std::string token_salt;  // raw bytes, written as base64 text
};
struct LoginSuccessRsp {
  std::string token;
  int64_t expire = 0;
  TARNI_JSON(s, f) {
    f("token", s.token);
    f("expire", s.expire);
  }
};

struct CreateUserReq {
  std::string id;  // filled with the new user's id
  std::string user_name, email, account, phone_number, pic_url;
  int64_t role = 0, company_role = 0;
  std::string sg_id, password, company_id;
};

// A user change: an absent field is not changed (sent as null).
struct EditUser {
  std::optional<std::string> account, user_name, email, language, company, company_id, phone_number;
  std::optional<int64_t> role, company_role;
  std::optional<std::string> sg_id;
};

struct WorkspaceMemberPermission {
  int64_t operation = 0, upload_max_bps = 0, download_max_bps = 0;
  bool is_hide = false;
  int64_t role = 0;
};

// A password change: {"user_id": ..., "password_new": ...}.
struct Password {
  std::string user_id, new_password;
};

// A workspace as the manager takes it: the record's keys, with
// allow_pkg_level_expiration as the number 1 or 0 and user_id (the creator
// of a new workspace, else empty).
json::Value WorkspaceReq(const Workspace& w, const std::string& user_id);

struct ClientOptions {
  std::string url;          // scheme, host and port
  std::string service_key;  // [rpc] service_key
  std::chrono::milliseconds timeout{3000};
};

class ManageRPC {
 public:
  explicit ManageRPC(ClientOptions o) : o_(std::move(o)) {}
  Outcome<std::vector<UserStatus>> GetUsersStatus(const std::vector<std::string>& user_ids);
  Outcome<std::string> CreateUser(HeaderMap* headers, const CreateUserReq& req);
  Outcome<Nothing> EditUser(HeaderMap* headers, const std::string& user_id, const rpc::EditUser& req);
  // A member's permission and own granted codes; each sent as null when not
  // given, which leaves that part as it is. Codes are six-digit texts ("001001").
  Outcome<Nothing> EditWorkspacePermission(HeaderMap* headers, const std::string& workspace_id,
                                           const std::string& member_id, const WorkspaceMemberPermission* permission,
                                           const std::vector<std::string>* permission_codes);
  // One list of permission codes per user id, in the order asked.
  Outcome<std::vector<std::vector<std::string>>> GetUsersPermissions(const std::string& workspace_id,
                                                                     const std::vector<std::string>& user_ids);
  Outcome<Nothing> KickOutCompanyAllUsers(const std::string& company_id);
  Outcome<Nothing> EditPassword(const std::string& user_id, const std::string& new_password);
  Outcome<Nothing> Password(const rpc::Password& p);
  // The new workspace's id, from the reply's project object.
  Outcome<std::string> CreateWorkspace(HeaderMap* headers, const json::Value& req);
  Outcome<Nothing> EditWorkspace(HeaderMap* headers, const std::string& workspace_id, const json::Value& body);
  Outcome<Nothing> EditWorkspaceMembers(HeaderMap* headers, const std::string& workspace_id,
                                        const std::vector<std::string>& add, const std::vector<std::string>& remove);
  Outcome<Nothing> DeleteWorkspace(HeaderMap* headers, const std::string& workspace_id);
  Outcome<Nothing> ReloadCompany(const std::string& company_id);
  Outcome<Nothing> KickoutUser(HeaderMap* headers, const std::string& account);
  Outcome<Nothing> CreateZone(HeaderMap* headers, const Zone& z);
  Outcome<Nothing> EditZone(HeaderMap* headers, const std::string& zone_id, const Zone& z);
  Outcome<Nothing> DeleteZone(const std::string& zone_id);
  Outcome<Nothing> EditServerConfig(HeaderMap* headers, const json::Value& body);
  Outcome<LoginSuccessRsp, LoginError> Login(HeaderMap* headers, const LoginReq& req);

 private:
  std::string Url(std::string_view path) const { return o_.url + "/manager_private/api/v1/" + std::string(path); }
  ClientOptions o_;
};

class TransferRPC {
 public:
  explicit TransferRPC(ClientOptions o) : o_(std::move(o)) {}
  // The operator and company id go in the headers Operator and Company_id.
  Outcome<Nothing> DeletePackages(const std::vector<std::string>& package_ids, const std::string& op,
                                  const std::string& company_id);

 private:
  ClientOptions o_;
};

class NotificationRPC {
 public:
  explicit NotificationRPC(ClientOptions o) : o_(std::move(o)) {}
  Outcome<Nothing> MailServerConfigChanged();

 private:
  ClientOptions o_;
};

// A zone's node detail and node list, as the zone defines them.
using Node = zone::msg::NodeDetail;
using NodesRsp = zone::msg::NodeList;

class ZoneRPC {
 public:
  // `salt`: [rpc] zone_token_salt (the built-in salt when empty).
  ZoneRPC(Zone zone, std::string manager_code, std::string salt = {},
          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The bearer token of the zone's API.
  utils::Result<std::string> Token() const;
  Outcome<NodesRsp> GetNodes();
  Outcome<Node> GetNode(const std::string& node_id);
  Outcome<Nothing> EditNode(const std::string& node_id, const json::Value& body);
  // Bytes archived for the workspaces, or -1 when the zone keeps no archive index.
  Outcome<int64_t> GetArchiveStorageSize(const json::Value& body);

 private:
  template <class T>
  Outcome<T> Call(const char* method, const std::string& path, const json::Value* body);
  Zone zone_;
  std::string manager_code_, salt_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarni::admin::rpc
