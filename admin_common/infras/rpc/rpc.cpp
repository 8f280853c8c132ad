/*
 * Turns calls to the manager, transfer, notification and zone services into HTTP requests, and
 * their answers into typed outcomes. The first three go through ServiceCall, which adds the
 * service key; zone methods go through ZoneRPC::Call, which signs a token for each request. Both
 * hand the response to Finish, which fills the value on success, rpc with an error record sent by
 * the service, or failure for transport and decoding trouble. Callers have to test the outcome
 * before they use its value.
 */
#include "admin_common/infras/rpc/rpc.h"

#include <openssl/evp.h>

#include <cstdio>

#include "utils/utils/log/log.h"

namespace tarni::admin::rpc {

namespace http = utils::http;
using ms = std::chrono::milliseconds;

namespace {

std::string ErrorText(int http, int64_t code, const std::string& reason) {
  return "<Error(http:" + std::to_string(http) + " code:" + std::to_string(code) + " reason:" + reason + ")>";
}

// Percent-encodes each byte outside letters, digits and - . _ ~, so UTF-8 text is encoded byte by
// byte. A slash is 0x2F: c >> 4 is 2 and c & 15 is 15, giving %2F. The unsigned type keeps bytes
// above 127 from turning negative, which isalnum and the hex index can't take.
std::string Escape(std::string_view s, bool space_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (space_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 5 bytes this is 4 * (7 / 3) + 1 = 9, of which the resize keeps the
  // 8 returned. Empty input needs just the NUL and gives an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// How a 200 answer becomes the value.
template <class T>
std::optional<Error> DecodeValue(const std::string& body, T& out) {
  // For Nothing the body is not parsed, so a 200 with an empty or non-JSON body is still a
  // success. The discarded branch also means Nothing needs no JSON decoding of its own.
  if constexpr (std::is_same_v<T, Nothing>) {
    (void)body;
    (void)out;
    return std::nullopt;
  } else {
    if (auto st = json::Decode(body, out); !st.ok())
      return Error::Make(utils::ErrorKind::kProtocol, "decode answer: " + st.error().message);
    return std::nullopt;
  }
}

template <class T, class E>
Outcome<T, E> Finish(const utils::Result<http::ClientResponse>& rsp) {
  Outcome<T, E> o;
  if (!rsp.ok()) {
    o.failure = rsp.error();
    return o;
  }
  // Only 200 carries a value. Any other status, 204 included, is read as an error answer and has
  // to hold a JSON object.
  if (rsp->status == 200) {
    o.failure = DecodeValue(rsp->body, o.value);
    return o;
  }
  json::Value j;
  if (auto st = json::Parse(rsp->body, j); !st.ok() || !j.is_object()) {
    // A proxy's HTML page or any other body that is no error record.
    o.failure = Error::Make(utils::ErrorKind::kProtocol,
                            "status " + std::to_string(rsp->status) + ": answer is no JSON error record", rsp->status);
    return o;
  }
  E e{};
  if (auto st = json::FromValue(j, e); !st.ok()) {
    o.failure = Error::Make(utils::ErrorKind::kProtocol, "decode error answer: " + st.error().message, rsp->status);
    return o;
  }
  // Set after decoding, so the real HTTP status wins over anything the record put there.
  e.http_code = rsp->status;
  o.rpc = std::move(e);
  return o;
}

// One call with the service key; `headers` (the caller's set, or a new one)
// gets Content-Type when there is a body.
template <class T, class E = RPCError>
Outcome<T, E> ServiceCall(const ClientOptions& o, const char* method, const std::string& url, const json::Value* body,
                          HeaderMap* headers) {
  HeaderMap own;
  // Refers either to the caller's map, which still holds the added headers after the call, or to
  // own, which lives until this function returns.
  HeaderMap& h = headers != nullptr ? *headers : own;
  http::AddServiceKey(h, o.service_key);
  if (body == nullptr) return Finish<T, E>(http::CallJSONText(method, url, nullptr, &h, o.timeout));
  std::string text = json::Encode(*body);  // invalid UTF-8 replaced, never thrown
  return Finish<T, E>(http::CallJSONText(method, url, &text, &h, o.timeout));
}

struct UserStatusRsp {
  std::vector<UserStatus> user_status;
  TARNI_JSON(s, f) { f("user_status", s.user_status); }
};

// The type goes out under both type and zone_type, so the two keys must keep the same value.
// Creating and editing a zone share this body.
json::Value ZoneReq(const Zone& z) {
  return json::Value{{"id", z.id},
                     {"name", z.name},
                     {"host", z.host},
                     {"description", z.description},
                     {"secret_key", z.secret_key},
                     {"type", z.type},
                     {"zone_type", z.type}};
}

}  // namespace

std::string RPCError::Text() const { return ErrorText(http_code, code, reason); }
std::string LoginError::Text() const { return ErrorText(http_code, code, reason); }
// A slash is escaped too, so the id a/b stays one path segment, a%2Fb.
std::string EscapeSegment(std::string_view s) { return Escape(s, false); }
// Escapes & and =, so a value can't end its own parameter; a space becomes %20, not +.
std::string EscapeQueryValue(std::string_view s) { return Escape(s, false); }

// ------------------------------------------------------------------ manager

Outcome<std::vector<UserStatus>> ManageRPC::GetUsersStatus(const std::vector<std::string>& user_ids) {
  std::string q;
  // Repeats the parameter for each id: u1 and u2 give user_id_list=u1&user_id_list=u2& with the
  // last & left in place. No ids leave the query empty.
  for (const auto& id : user_ids) q += "user_id_list=" + EscapeQueryValue(id) + "&";
  auto r = ServiceCall<UserStatusRsp>(o_, "GET", Url("user_app_status?" + q), nullptr, nullptr);
  Outcome<std::vector<UserStatus>> o{std::move(r.value.user_status), std::move(r.rpc), std::move(r.failure)};
  return o;
}

namespace {
// An unset field is sent as JSON null rather than left out, and so differs from a field set to an
// empty string, which goes out as "".
template <class T>
json::Value OrNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
struct NewUserRsp {
  std::string user_id;
  TARNI_JSON(s, f) { f("user_id", s.user_id); }
};
struct PermissionCodesRsp {
  std::vector<std::vector<std::string>> permission_codes;
  TARNI_JSON(s, f) { f("permission_codes", s.permission_codes); }
};
}  // namespace

Outcome<std::string> ManageRPC::CreateUser(HeaderMap* headers, const CreateUserReq& req) {
  // The name goes out as username and user_name, the phone number as phone_number and
  // mobile_phone. Both keys of a pair must get the same value, here and in EditUser.
  json::Value b{{"user_id", req.id},         {"username", req.user_name},   {"email", req.email},
                {"account", req.account},    {"phone_number", req.phone_number}, {"pic_url", req.pic_url},
                {"role", req.role},          {"company_role", req.company_role}, {"sg_id", req.sg_id},
                {"password", req.password},  {"company_id", req.company_id}, {"mobile_phone", req.phone_number},
                {"user_name", req.user_name}};
  auto r = ServiceCall<NewUserRsp>(o_, "POST", Url("user"), &b, headers);
  // Logs transport and decoding failures only; an error record from the manager is in r.rpc and
  // goes to the caller unlogged.
  if (r.failure) TLOG_ERROR << "CallJSONAPI err = " << r.failure->message;
  return Outcome<std::string>{std::move(r.value.user_id), std::move(r.rpc), std::move(r.failure)};
}

Outcome<Nothing> ManageRPC::EditUser(HeaderMap* headers, const std::string& user_id, const rpc::EditUser& req) {
  json::Value b{{"account", OrNull(req.account)},         {"username", OrNull(req.user_name)},
                {"email", OrNull(req.email)},             {"language", OrNull(req.language)},
                {"company", OrNull(req.company)},         {"company_id", OrNull(req.company_id)},
                {"phone_number", OrNull(req.phone_number)}, {"role", OrNull(req.role)},
                {"company_role", OrNull(req.company_role)}, {"sg_id", OrNull(req.sg_id)},
                {"user_name", OrNull(req.user_name)},     {"mobile_phone", OrNull(req.phone_number)}};
  return ServiceCall<Nothing>(o_, "PUT", Url("user/" + EscapeSegment(user_id)), &b, headers);
}

Outcome<Nothing> ManageRPC::EditWorkspacePermission(HeaderMap* headers, const std::string& workspace_id,
                                                    const std::string& member_id,
                                                    const WorkspaceMemberPermission* permission,
                                                    const std::vector<std::string>* permission_codes) {
  json::Value perm = nullptr;
  if (permission != nullptr)
    perm = json::Value{{"operation", permission->operation},
                       {"upload_max_bps", permission->upload_max_bps},
                       {"download_max_bps", permission->download_max_bps},
                       {"is_hide", permission->is_hide ? 1 : 0},
                       {"role", permission->role}};
  // A null pointer sends null while an empty list sends an empty array, so the two are different
  // requests.
  json::Value codes = nullptr;
  if (permission_codes != nullptr) codes = *permission_codes;
  json::Value b{{"user_id", member_id}, {"permission", perm}, {"permission_codes", codes}};
  return ServiceCall<Nothing>(o_, "PUT", Url("projects/" + EscapeSegment(workspace_id) + "/members/permission"), &b,
                              headers);
}

Outcome<std::vector<std::vector<std::string>>> ManageRPC::GetUsersPermissions(
    const std::string& workspace_id, const std::vector<std::string>& user_ids) {
  std::string joined;
  // Each id is escaped before joining, so plain commas only separate: the ids "a,b" and "c" give
  // a%2Cb,c. The same ids also go unescaped as a JSON array in the body.
  for (const auto& id : user_ids) joined += (joined.empty() ? "" : ",") + EscapeQueryValue(id);
  json::Value b = user_ids;
  auto r = ServiceCall<PermissionCodesRsp>(
      o_, "GET", Url("projects/" + EscapeSegment(workspace_id) + "/members?users=" + joined), &b, nullptr);
  return {std::move(r.value.permission_codes), std::move(r.rpc), std::move(r.failure)};
}

Outcome<Nothing> ManageRPC::KickOutCompanyAllUsers(const std::string& company_id) {
  json::Value b{{"company_id", company_id}};
  return ServiceCall<Nothing>(o_, "POST", Url("kick_out_by_company"), &b, nullptr);
}

Outcome<Nothing> ManageRPC::EditPassword(const std::string& user_id, const std::string& new_password) {
  json::Value b{{"user_id", user_id}, {"password_new", new_password}};
  return ServiceCall<Nothing>(o_, "PUT", Url("password"), &b, nullptr);
}

Outcome<Nothing> ManageRPC::Password(const rpc::Password& p) { return EditPassword(p.user_id, p.new_password); }

// Starts from the workspace's own JSON form, then overwrites allow_pkg_level_expiration with 1 or
// 0 and adds user_id. ToValue has to come first, as it creates the object these two assignments
// change.
json::Value WorkspaceReq(const Workspace& w, const std::string& user_id) {
  json::Value b = json::ToValue(w);
  b["allow_pkg_level_expiration"] = w.allow_pkg_level_expiration ? 1 : 0;
  b["user_id"] = user_id;
  return b;
}

namespace {
struct CreatedWorkspace {
  std::string id;
  TARNI_JSON(s, f) { f("id", s.id); }
};
struct NewWorkspaceRsp {
  std::optional<CreatedWorkspace> project;
  TARNI_JSON(s, f) { f("project", s.project); }
};
}  // namespace

Outcome<std::string> ManageRPC::CreateWorkspace(HeaderMap* headers, const json::Value& req) {
  auto r = ServiceCall<NewWorkspaceRsp>(o_, "POST", Url("projects"), &req, headers);
  // The value starts empty and is set only once the answer is known to hold a project id, so a
  // successful outcome has a non-empty id.
  Outcome<std::string> out{{}, std::move(r.rpc), std::move(r.failure)};
  if (out.ok()) {
    if (r.value.project && !r.value.project->id.empty()) {
      out.value = r.value.project->id;
    } else {
      // A success without the created workspace: nothing to refer to.
      out.failure = Error::Make(utils::ErrorKind::kProtocol, "create workspace: answer holds no project");
    }
  }
  return out;
}

Outcome<Nothing> ManageRPC::EditWorkspace(HeaderMap* headers, const std::string& workspace_id, const json::Value& body) {
  return ServiceCall<Nothing>(o_, "PUT", Url("projects/" + EscapeSegment(workspace_id)), &body, headers);
}

Outcome<Nothing> ManageRPC::EditWorkspaceMembers(HeaderMap* headers, const std::string& workspace_id,
                                                 const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) {
  // Created as an object so that two empty lists send {} and not null. An empty list is left out
  // altogether, so the manager then gets no add_users or remove_users key.
  json::Value b = json::Value::object();
  if (!add.empty()) b["add_users"] = add;
  if (!remove.empty()) b["remove_users"] = remove;
  return ServiceCall<Nothing>(o_, "PUT", Url("projects/" + EscapeSegment(workspace_id) + "/members"), &b, headers);
}

Outcome<Nothing> ManageRPC::DeleteWorkspace(HeaderMap* headers, const std::string& workspace_id) {
  return ServiceCall<Nothing>(o_, "DELETE", Url("projects/" + EscapeSegment(workspace_id)), nullptr, headers);
}

Outcome<Nothing> ManageRPC::ReloadCompany(const std::string& company_id) {
  return ServiceCall<Nothing>(o_, "POST", Url("reload_company/" + EscapeSegment(company_id)), nullptr, nullptr);
}

Outcome<Nothing> ManageRPC::KickoutUser(HeaderMap* headers, const std::string& account) {
  json::Value b{{"account", account}};
  return ServiceCall<Nothing>(o_, "POST", Url("kick_out"), &b, headers);
}

Outcome<Nothing> ManageRPC::CreateZone(HeaderMap* headers, const Zone& z) {
  json::Value b = ZoneReq(z);
  return ServiceCall<Nothing>(o_, "POST", Url("zone"), &b, headers);
}

Outcome<Nothing> ManageRPC::EditZone(HeaderMap* headers, const std::string& zone_id, const Zone& z) {
  json::Value b = ZoneReq(z);
  return ServiceCall<Nothing>(o_, "PUT", Url("zone/" + EscapeSegment(zone_id)), &b, headers);
}

Outcome<Nothing> ManageRPC::DeleteZone(const std::string& zone_id) {
  return ServiceCall<Nothing>(o_, "DELETE", Url("zone/" + EscapeSegment(zone_id)), nullptr, nullptr);
}

Outcome<Nothing> ManageRPC::EditServerConfig(HeaderMap* headers, const json::Value& body) {
  return ServiceCall<Nothing>(o_, "PUT", Url("server_config"), &body, headers);
}

Outcome<LoginSuccessRsp, LoginError> ManageRPC::Login(HeaderMap* headers, const LoginReq& req) {
  // token_salt can hold arbitrary bytes, and Encode would replace those that are not valid UTF-8.
  // Base64 carries them unchanged as ASCII.
  json::Value b{{"account", req.account},     {"email", req.email},         {"password", req.password},
                {"os_type", req.os_type},     {"os_detail", req.os_detail}, {"token_salt", Base64(req.token_salt)}};
  auto o = ServiceCall<LoginSuccessRsp, LoginError>(o_, "POST", Url("login"), &b, headers);
  // ok() is tested first because an error answer has no token either, and its own error must not
  // be overwritten by this one.
  if (o.ok() && o.value.token.empty())
    o.failure = Error::Make(utils::ErrorKind::kProtocol, "manager login returned empty token");
  return o;
}

// ------------------------------------------------------------------ transfer, notification

Outcome<Nothing> TransferRPC::DeletePackages(const std::vector<std::string>& package_ids, const std::string& op,
                                             const std::string& company_id) {
  HeaderMap h;
  h["Operator"] = {op};
  h["Company_id"] = {company_id};
  json::Value b = package_ids;
  return ServiceCall<Nothing>(o_, "DELETE", o_.url + "/transfer_private/api/v1/packages", &b, &h);
}

Outcome<Nothing> NotificationRPC::MailServerConfigChanged() {
  return ServiceCall<Nothing>(o_, "POST", o_.url + "/notification_private/api/v1/mail_server_config", nullptr,
                              nullptr);
}

// ------------------------------------------------------------------ zones

ZoneRPC::ZoneRPC(Zone zone, std::string manager_code, std::string salt, std::chrono::milliseconds timeout)
    : zone_(std::move(zone)),
      manager_code_(std::move(manager_code)),
      salt_(salt.empty() ? std::string(utils::jwt::kDefaultZoneTokenSalt) : std::move(salt)),
      timeout_(timeout) {}

// The claims name the manager code as issuer and the zone's id as the one audience. The HS256 key
// is the salt followed by the zone's secret_key, so a verifier has to join them in the same order.
// Without a manager code nothing is signed.
utils::Result<std::string> ZoneRPC::Token() const {
  if (manager_code_.empty()) return Error::Invalid("should set tarni manager code first");
  json::Value claims{{"iss", manager_code_}, {"aud", json::Value::array({zone_.id})}};
  return utils::jwt::SignHS256(claims, salt_ + zone_.secret_key);
}

// Zone counterpart of ServiceCall: it makes a new token for each call and sends that in place of
// the service key. path is appended as given, so callers must escape ids in it, as GetNode and
// EditNode do.
template <class T>
Outcome<T> ZoneRPC::Call(const char* method, const std::string& path, const json::Value* body) {
  Outcome<T> o;
  auto token = Token();
  if (!token.ok()) {
    o.failure = token.error();  // nothing is sent without a token
    return o;
  }
  HeaderMap h;
  h["Authorization"] = {"Bearer " + *token};
  std::string url = zone_.host + "/zone/api/v1/" + path;
  if (body == nullptr) return Finish<T, RPCError>(http::CallJSONText(method, url, nullptr, &h, timeout_));
  std::string text = json::Encode(*body);  // invalid UTF-8 replaced, never thrown
  return Finish<T, RPCError>(http::CallJSONText(method, url, &text, &h, timeout_));
}

Outcome<NodesRsp> ZoneRPC::GetNodes() { return Call<NodesRsp>("GET", "nodes", nullptr); }
Outcome<Node> ZoneRPC::GetNode(const std::string& node_id) {
  return Call<Node>("GET", "nodes/" + EscapeSegment(node_id), nullptr);
}
Outcome<Nothing> ZoneRPC::EditNode(const std::string& node_id, const json::Value& body) {
  return Call<Nothing>("PUT", "nodes/" + EscapeSegment(node_id), &body);
}
// A GET that carries a JSON body. The answer is a bare JSON number, decoded straight into int64_t.
Outcome<int64_t> ZoneRPC::GetArchiveStorageSize(const json::Value& body) {
  return Call<int64_t>("GET", "get_archive_storage_size", &body);
}

}  // namespace tarni::admin::rpc
