#pragma once
// The activity-log rows of the manager's routes: the client address of a
// request and the operator of a change that the consoles ask for.
#include <cstdint>
#include <string>

#include "manager/models/records.h"
#include "manager/models/store.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

// The client address: the header "X-Real-IP" that a proxy or a console
// sets, else the connection's peer.
std::string ClientIp(const utils::http::Request& req);

// The activity-log row of a change made through the private API: the
// operator of the audit headers ("operator_id" and "operator_name" both set,
// with "company_id" as the company), else "admin" without company; the
// address of ClientIp; the action, its text and the time now.
LogOp AuditRow(const utils::http::Request& req, int64_t action, const std::string& details);

// Queues the row. SaveLog logs a refused row itself; the change stands
// without its row.
void SaveAudit(Store& store, const LogOp& row);

}  // namespace tarni::manager::app
