#pragma once
// The manager's HTTP routes: the web API of the client applications
// ("/tarni/api/v1") and the private API of the system's own programs
// ("/manager_private/api/v1", behind the installation's service key), on
// one router. Every error answer is {"errno": n} alone.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "manager/login/ldap_auth.h"
#include "manager/models/store.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

inline constexpr const char* kWebPrefix = "/tarni/api/v1";
inline constexpr const char* kPrivatePrefix = "/manager_private/api/v1";

// Error numbers of the manager's answers (web and private API).
inline constexpr int kErrUnauthorized = 101;
inline constexpr int kErrNotMember = 108;
inline constexpr int kErrCompatLow = 113;
inline constexpr int kErrCompatHigh = 114;
inline constexpr int kErrTransferUnreachable = 120;
inline constexpr int kErrBadParam = 158;
inline constexpr int kErrBoundElsewhere = 161;
inline constexpr int kErrDeviceRefused = 162;
inline constexpr int kErrKeepAlive = 163;
inline constexpr int kErrKickedOut = 164;
inline constexpr int kErrProjectStore = 165;
inline constexpr int kErrProjectNameEmpty = 168;
inline constexpr int kErrProjectNoZone = 169;
inline constexpr int kErrProjectUnreadable = 170;
inline constexpr int kErrNotProjectMember = 171;
inline constexpr int kErrStoreDelete = 172;
inline constexpr int kErrAccountUsed = 175;
inline constexpr int kErrCreatorRemoved = 176;
inline constexpr int kErrCreatorRoleOnly = 178;
inline constexpr int kErrPermissionStore = 179;
inline constexpr int kErrInternal = 182;
// The user's sessions or client binding could not all be ended (Redis
// failed on the way): some may still be live; ending them again is safe.
inline constexpr int kErrSessionsLive = 183;
// The new password is stored, but the sessions made with the old one may
// still be live (as 183).
inline constexpr int kErrPasswordStoredSessionsLive = 184;
inline constexpr int kErrNoUser = 195;
inline constexpr int kErrCaptcha = 198;
inline constexpr int kErrPasswordShort = 200;
inline constexpr int kErrBadPassword = 202;
inline constexpr int kErrPasswordStore = 203;
inline constexpr int kErrBlacklisted = 206;
inline constexpr int kErrServerConfig = 215;
inline constexpr int kErrZoneStore = 236;
inline constexpr int kErrZoneInUse = 237;
inline constexpr int kErrUserStore = 240;
inline constexpr int kErrNotEmail = 243;
inline constexpr int kErrCreatorRole = 244;
inline constexpr int kErrZoneTaken = 245;
inline constexpr int kErrServerConfigStore = 246;
inline constexpr int kErrNoCompany = 290;
inline constexpr int kErrCompanyStorage = 291;
inline constexpr int kErrCompanyExpired = 292;
inline constexpr int kErrProjectBusy = 299;
inline constexpr int kErrNoProject = 300;

// Failed sign-ins of one account within this many seconds before a captcha
// is asked for, and how many.
inline constexpr long long kLoginErrorSeconds = 300;
inline constexpr int kLoginErrorsBeforeCaptcha = 3;

// The host of the mailed download links: the server configuration's
// hostname as read at start, replaced at once when PUT /server_config names
// a new one. One per program, shared by its routes.
class LinkHost {
 public:
  explicit LinkHost(std::string host = "") : host_(std::move(host)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return host_;
  }
  // An empty hostname leaves the host as it is: links without one would not work.
  void Set(std::string host) {
    if (host.empty()) return;
    std::lock_guard<std::mutex> l(mu_);
    host_ = std::move(host);
  }

 private:
  mutable std::mutex mu_;
  std::string host_;
};

struct WebDeps {
  Store* store = nullptr;
  std::string service_key;
  // The transfer service (keep-alive events).
  std::string transfer_url;
  std::chrono::milliseconds transfer_timeout{5000};
  // Directory sign-in of the platform users; null: password digests.
  const login::LdapLoginAuthenticator* ldap = nullptr;
  std::string notification_url;
  std::chrono::milliseconds notification_timeout{10000};
  std::shared_ptr<LinkHost> link_host = std::make_shared<LinkHost>();
  std::string pkg_download_path = "/download/";
};

// The error body {"errno": n} of every refusal, and the answer carrying it.
std::string ErrnoBody(int n);
void Fail(utils::http::Context& c, int status, int n);

// An error answer of the manager: its HTTP status and the errno of its body.
struct WebError {
  int status = 500;
  int code = kErrInternal;
};
// A client's live session: its user and its token.
struct SessionInfo {
  std::string user_id, token;
};
// The session check of the web API, whole: the live session that the
// request's x-us-authtype and x-us-token name, renewed by the check; 401/101
// when they name none; 500/182 when Redis could not be asked (a store that
// fails is never "not signed in").
utils::BasicResult<SessionInfo, WebError> CheckSession(Store& store, const utils::http::Request& req);
// Seconds since the epoch, now.
int64_t NowUnix();

// A route's handler: the member function `fn` of the shared object `obj`,
// which lives as long as the router's handlers.
template <class T>
utils::http::HandlersChain Bind(const std::shared_ptr<T>& obj, void (T::*fn)(utils::http::Context&)) {
  return utils::http::HandlersChain{[obj, fn](utils::http::Context& c) { ((*obj).*fn)(c); }};
}

// The frame every manager route runs in: recovery from a throwing handler
// (500 {"errno":182}); returns the private API's group, which requires the
// service key (401 {"errno":101}) and answers paths it does not know with
// 404 {"errno":158}.
utils::http::RouterGroup InstallFrame(utils::http::Router& r, const std::string& service_key);

// The whole router of the program.
utils::http::Router BuildRouter(const WebDeps& d);

}  // namespace tarni::manager::app
