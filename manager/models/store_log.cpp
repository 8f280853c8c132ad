// The activity log: rows queued by the routes, inserted by one writer.
#include "manager/models/internal.h"
#include "manager/models/store_log.h"

namespace tarni::manager {

using namespace internal;

// Splits queuing from storing: SaveLog, DrainLog and LogCounts forward to log_writer_, which must
// be set before they are called, while InsertLog writes one entry to the table and returns the
// outcome.
Status ActivityLogStore::SaveLog(const LogOp& entry) { return log_writer_->Put(entry); }
void ActivityLogStore::DrainLog() { log_writer_->Drain(); }
utils::thread::BoundedWriter<LogOp>::Counts ActivityLogStore::LogCounts() const { return log_writer_->GetCounts(); }

Status ActivityLogStore::InsertLog(const LogOp& e) {
  // Columns and arguments pair by position; the row gets a fresh id, and operation_at is turned
  // into text first.
  return adb::DoExec(db_,
                     "insert into log_op(id,operator_id,operator_name, to_user_id,to_user_name,action,details,"
                     "project_id,project_name, operation_at,ip,data,company_id) values(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     appkit::GetMongoObjectId(), e.operator_id, e.operator_name, e.to_user_id, e.to_user_name,
                     e.action, e.details, e.project_id, e.project_name, appkit::TimeStamp2StrL(e.operation_at), e.ip,
                     e.data, e.company_id);
}

}  // namespace tarni::manager
