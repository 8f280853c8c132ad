#pragma once
// The private routes the transfer service calls (sessions, bindings,
// memberships, permissions, users, zones, quota checks, package events,
// keep-alive).
#include "manager/app/web.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

// Installs the routes on `priv`, the private group of InstallFrame. The
// package-event mails are posted by workers that live as long as the
// router's handlers.
void InstallPrivateTransfer(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
