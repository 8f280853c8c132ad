#pragma once
// The private routes the transfer service calls (sessions, bindings,
// memberships, permissions, users, zones, quota checks, package events,
// keep-alive) and the deletion of a whole workspace, which needs the
// transfer service's consent and its removal of the packages first.
#include "manager/app/web.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

// Error numbers of these routes beyond those of web.h.
inline constexpr int kErrNotMember = 108;
inline constexpr int kErrTransferUnreachable = 120;
inline constexpr int kErrStoreDelete = 172;
inline constexpr int kErrProjectUnreadable = 170;
inline constexpr int kErrProjectBusy = 299;
inline constexpr int kErrNoProject = 300;

// Installs the routes on `priv`, the private group of InstallFrame. The
// package-event mails are posted by workers that live as long as the
// router's handlers.
void InstallPrivateTransfer(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
