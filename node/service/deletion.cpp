/*
 * Keeps one row per removed resource through the caller's executor; each function stops at its
 * first failing statement and returns that error.
 */
#include "node/service/deletion.h"

namespace tarni::node::service {

utils::Status CreateDeletionTable(utils::db::Executor& db) {
  auto r = db.Exec(
      "CREATE TABLE IF NOT EXISTS deletion (id INTEGER PRIMARY KEY AUTOINCREMENT, resource_id TEXT UNIQUE, "
      "resource_type VARCHAR(16), create_at DATETIME, update_at DATETIME)");
  if (!r.ok()) return r.error();
  return utils::Status::Ok();
}

utils::Status CreateDeletion(utils::db::Executor& db, const std::string& resource_id,
                             const std::string& resource_type, bool purge) {
  auto found = db.Query("SELECT id FROM deletion WHERE resource_id=?", {resource_id});
  if (!found.ok()) return found.error();
  if (found->empty()) {
    auto ins = db.Exec(
        "INSERT INTO deletion (resource_id, resource_type, create_at, update_at) "
        "VALUES (?, ?, datetime('now'), datetime('now'))",
        {resource_id, resource_type});
    if (!ins.ok()) return ins.error();
  }
  if (purge) {
    // The age is in days with a fraction, so a row at 179.9 days stays and one at 180.0 goes. A
    // row inserted just above has an age near 0 and survives.
    auto del = db.Exec("DELETE FROM deletion WHERE julianday('now')-julianday(create_at)>=?", {180});
    if (!del.ok()) return del.error();
  }
  return utils::Status::Ok();
}

}  // namespace tarni::node::service
