// Transfer tasks of a job and the audit records. Their callers pass fixed
// order terms ("create_at asc", "operation_at desc"); these go through the
// same whitelist as request keys.
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

// Turns optional query fields into WHERE conditions and runs them as ordered, paged lists over the
// task and log_op tables. A field left at its empty value adds no condition, the others are
// combined with AND, and a null query lists the table unfiltered. Nothing here goes through the
// Redis cache, so each call reads the tables directly.
const OrderRule& TaskOrderRule() {
  static const OrderRule r{{"id", "create_at", "update_at", "start_at", "finish_at", "state", "operation"}, "", "", "name", "id"};
  return r;
}

const OrderRule& OperationLogOrderRule() {
  static const OrderRule r{{"operation_at", "action", "operator_id", "id"}, "", "", "name", "id"};
  return r;
}

Result<Page<Task>> TaskRepo::Find(const TaskQuery* q) {
  const std::string cols = Task::Schema().table().ColumnList();
  if (q == nullptr) return ToPage<Task>(RunList(*db_, cols, " FROM task", {}, nullptr, TaskOrderRule()));
  db::Where w;
  if (!q->user_id.empty()) w.And("user_id=?", q->user_id);
  // Zero or a negative number means any operation, so tasks cannot be filtered on operation 0.
  if (q->operation > 0) w.And("operation=?", q->operation);
  if (!q->file_id.empty()) w.And("file_id=?", q->file_id);
  if (!q->package_id.empty()) w.And("package_id=?", q->package_id);
  return ToPage<Task>(RunList(*db_, cols, " FROM task" + w.Sql(), w.args(), &q->base, TaskOrderRule()));
}

// There is no overall order across chunks: if p1 and p2 fall into different chunks, all tasks of
// p1 may precede an older one of p2. Callers may rely on the order within one package only.
Result<std::vector<Task>> TaskRepo::FindByPackages(const std::vector<std::string>& package_ids) {
  const auto& f = Task::Schema();
  // Oldest first within each chunk of packages: a package's tasks are all
  // in one chunk.
  auto rows = QueryByKeys(*db_, f.table().SelectSql() + " WHERE package_id", package_ids, " ORDER BY create_at ASC");
  if (!rows.ok()) return rows.error();
  return f.FromRows(*rows);
}

Result<Page<OperationLog>> OperationLogRepo::Find(const OperationLogQuery* q) {
  const std::string cols = OperationLog::Schema().table().ColumnList();
  if (q == nullptr)
    return ToPage<OperationLog>(RunList(*db_, cols, " FROM log_op", {}, nullptr, OperationLogOrderRule()));
  db::Where w;
  // The query's user_id is matched against the operator_id column, the one who performed the
  // action.
  if (!q->user_id.empty()) w.And("operator_id=?", q->user_id);
  // The action is tested for presence, not for its value, so an action of 0 can be filtered on.
  if (q->action) w.And("action=?", *q->action);
  if (!q->company_id.empty()) w.And("company_id=?", q->company_id);
  return ToPage<OperationLog>(
      RunList(*db_, cols, " FROM log_op" + w.Sql(), w.args(), &q->base, OperationLogOrderRule()));
}

// A failed insert is logged as critical and also returned, which leaves it to the caller whether
// the audited operation goes on.
Status OperationLogRepo::Save(const OperationLog& r) {
  auto ins = OperationLog::Schema().Insert(*db_, r);
  if (!ins.ok()) {
    TLOG_CRITICAL << "log_op: insert: " << ins.error().message;
    return ins.error();
  }
  return {};
}

}  // namespace tarni::admin
