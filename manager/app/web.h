#pragma once
// The manager's HTTP routes: the web API of the client applications
// ("/tarni/api/v1") and the private API of the system's own programs
// ("/manager_private/api/v1", behind the installation's service key), on
// one router. Every error answer is {"errno": n} alone.
#include <chrono>
#include <string>

#include "manager/login/ldap_auth.h"
#include "manager/models/store.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

inline constexpr const char* kWebPrefix = "/tarni/api/v1";
inline constexpr const char* kPrivatePrefix = "/manager_private/api/v1";

// Error numbers of the web API.
inline constexpr int kErrUnauthorized = 101;
inline constexpr int kErrCompatLow = 113;
inline constexpr int kErrCompatHigh = 114;
inline constexpr int kErrBadParam = 158;
inline constexpr int kErrBoundElsewhere = 161;
inline constexpr int kErrDeviceRefused = 162;
inline constexpr int kErrKeepAlive = 163;
inline constexpr int kErrKickedOut = 164;
inline constexpr int kErrInternal = 182;
inline constexpr int kErrNoUser = 195;
inline constexpr int kErrCaptcha = 198;
inline constexpr int kErrBadPassword = 202;
inline constexpr int kErrBlacklisted = 206;
inline constexpr int kErrNoCompany = 290;
inline constexpr int kErrCompanyExpired = 292;

// Failed sign-ins of one account within this many seconds before a captcha
// is asked for, and how many.
inline constexpr long long kLoginErrorSeconds = 300;
inline constexpr int kLoginErrorsBeforeCaptcha = 3;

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
  std::string link_host;
  std::string pkg_download_path = "/download/";
};

// The frame every manager route runs in: recovery from a throwing handler
// (500 {"errno":182}); returns the private API's group, which requires the
// service key (401 {"errno":101}) and answers paths it does not know with
// 404 {"errno":158}.
utils::http::RouterGroup InstallFrame(utils::http::Router& r, const std::string& service_key);

// The whole router of the program.
utils::http::Router BuildRouter(const WebDeps& d);

}  // namespace tarni::manager::app
