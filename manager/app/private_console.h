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

// Zone secret keys shorter than this are refused: an HS256 key that short
// can be guessed.
inline constexpr size_t kMinZoneKeyBytes = 16;
// Passwords set by a console have at least this many characters.
inline constexpr size_t kMinPasswordChars = 8;

// Installs the console routes on the private API's group (which already
// requires the service key). The routes share `d.store`.
void InstallConsoleRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
