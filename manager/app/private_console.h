#pragma once
// The private routes the consoles call: users and passwords
// (console_users.cpp), workspaces with their deletion (console_workspaces.cpp),
// members and permissions (console_members.cpp), sessions
// (console_sessions.cpp), zones (console_zones.cpp), the server
// configuration (console_config.cpp) and the company administrators'
// sign-in (console_sign_in.cpp). Every route answers 200 with its record or
// a status with {"errno": n}; the changing routes write their activity-log
// row with the operator of the audit headers (audit.h).
#include "manager/app/web.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

// Zone secret keys shorter than this are refused: an HS256 key that short
// can be guessed.
inline constexpr size_t kMinZoneKeyBytes = 16;
// Passwords set by a console have at least this many characters.
inline constexpr size_t kMinPasswordChars = 8;

// Installs the console routes on the private API's group (which already
// requires the service key). The routes share `d.store`.
void InstallConsoleRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
