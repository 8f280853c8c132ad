#pragma once
// The private routes the consoles call: users and passwords, workspaces,
// members and permissions, sessions, zones, the server configuration and
// the company administrators' sign-in. Every route answers 200 with its
// record or a status with {"errno": n}; the changing routes write their
// activity-log row with the operator of the audit headers ("operator_id",
// "operator_name", "company_id", "X-Real-IP"; "admin" without them).
#include "manager/app/web.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

// Error numbers of the console routes.
inline constexpr int kErrProjectNameEmpty = 168;
inline constexpr int kErrProjectNoZone = 169;
inline constexpr int kErrProjectUnreadable = 170;
inline constexpr int kErrNotMember = 171;
inline constexpr int kErrAccountUsed = 175;
inline constexpr int kErrCreatorRemoved = 176;
inline constexpr int kErrCreatorRoleOnly = 178;
inline constexpr int kErrPermissionStore = 179;
inline constexpr int kErrPasswordShort = 200;
inline constexpr int kErrPasswordStore = 203;
inline constexpr int kErrServerConfig = 215;
inline constexpr int kErrZoneStore = 236;
inline constexpr int kErrZoneInUse = 237;
inline constexpr int kErrUserStore = 240;
inline constexpr int kErrNotEmail = 243;
inline constexpr int kErrCreatorRole = 244;
inline constexpr int kErrZoneTaken = 245;
inline constexpr int kErrServerConfigStore = 246;
inline constexpr int kErrProjectStore = 165;
inline constexpr int kErrCompanyStorage = 291;
inline constexpr int kErrNoProject = 300;

// Zone secret keys shorter than this are refused: an HS256 key that short
// can be guessed.
inline constexpr size_t kMinZoneKeyBytes = 16;
// Passwords set by a console have at least this many characters.
inline constexpr size_t kMinPasswordChars = 8;

// Installs the console routes on the private API's group (which already
// requires the service key). The routes share `d.store`.
void InstallConsoleRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
