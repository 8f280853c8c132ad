/*
 * Turns request headers into activity-log rows and hands them to the store. A route takes the row
 * from AuditRow, adds the workspace or target user it knows, and passes it to SaveAudit, which
 * discards the status so logging cannot fail the request.
 */
#include "manager/app/audit.h"

#include "manager/app/web.h"

namespace tarni::manager::app {

std::string ClientIp(const utils::http::Request& req) {
  const std::string& real = req.Header("X-Real-IP");
  return real.empty() ? req.remote_ip : real;
}

LogOp AuditRow(const utils::http::Request& req, int64_t action, const std::string& details) {
  LogOp row;
  const std::string& op_id = req.Header("operator_id");
  const std::string& op_name = req.Header("operator_name");
  // Both headers are needed: with operator_id alone the row names "admin" and company_id is
  // ignored too.
  if (!op_id.empty() && !op_name.empty()) {
    row.operator_id = op_id;
    row.operator_name = op_name;
    row.company_id = req.Header("company_id");
  } else {
    row.operator_id = row.operator_name = "admin";
  }
  row.action = action;
  row.details = details;
  row.operation_at = NowUnix();
  row.ip = ClientIp(req);
  return row;
}

void SaveAudit(Store& store, const LogOp& row) { (void)store.SaveLog(row); }

}  // namespace tarni::manager::app
