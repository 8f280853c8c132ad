#include "admin_common/console/operators.h"

#include <chrono>
#include <thread>

#include "admin_common/domain/repos/repo_interfaces.h"

namespace tarni::admin::console {

namespace {
using utils::Error;
using utils::ErrorKind;
constexpr const char* kCols = "SELECT id, password, is_superuser, username, email FROM auth_user";

AuthUser FromRow(const utils::db::Row& r) {
  return AuthUser{r.Int64(0), r.Str(1), r.Bool(2), r.Str(3), r.Str(4)};
}

utils::Result<AuthUser> One(utils::db::Database& d, const std::string& where, const utils::db::Args& args) {
  auto row = d.QueryRow(std::string(kCols) + " WHERE " + where + " ORDER BY id LIMIT 1", args);
  if (!row.ok()) return row.error();
  if (!*row) return admin::ErrNotFound();
  return FromRow(**row);
}
}  // namespace

utils::Result<int64_t> OperatorRepo::Count() { return admin_->QueryInt64("SELECT COUNT(*) FROM auth_user"); }

utils::Result<std::vector<AuthUser>> OperatorRepo::List(int64_t limit, int64_t offset) {
  std::string sql = std::string(kCols) + " ORDER BY id";
  utils::db::Args args;
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args = {limit, offset};
  }
  auto rows = admin_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<AuthUser> out;
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

utils::Result<int64_t> OperatorRepo::CreateFirstSuperUser(const AuthUser& u) {
  // Two first sign-ups at once: the engine may refuse one of them (a
  // deadlock on the empty table, or, waiting for the table's
  // auto-increment lock, "Failed to read auto-increment value"). The
  // refused one is asked again: the
  // statement then waits for the winner's row and inserts nothing, so the
  // loser is told the super user exists. Counting instead could run before
  // the winner's commit, see no row and answer a database error.
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ins = admin_->Exec(
        "INSERT INTO auth_user (password, is_superuser, username, first_name, last_name, email, is_staff, is_active, "
        "date_joined) SELECT ?, 1, ?, '', '', ?, 0, 0, UTC_TIMESTAMP() FROM DUAL "
        "WHERE NOT EXISTS (SELECT 1 FROM auth_user)",
        {u.password, u.username, u.email});
    if (!ins.ok()) {
      constexpr int kDeadlock = 1213, kAutoIncRead = 1467;  // ER_LOCK_DEADLOCK, ER_AUTOINC_READ_FAILED
      if (ins.error().code != kDeadlock && ins.error().code != kAutoIncRead) return ins.error();
      last = ins.error();
      // A short, growing pause, so that a burst of sign-ups does not meet
      // again in the same instant.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
      continue;
    }
    if (ins->affected_rows == 0) return Error::Make(ErrorKind::kDuplicate, "super user exist!");
    return ins->last_insert_id;
  }
  return last;
}

utils::Result<int64_t> OperatorRepo::Create(const AuthUser& u) {
  auto ins = admin_->Exec(
      "INSERT INTO auth_user (password, is_superuser, username, first_name, last_name, email, is_staff, is_active, "
      "date_joined) VALUES (?, ?, ?, '', '', ?, 0, 0, UTC_TIMESTAMP())",
      {u.password, u.is_superuser, u.username, u.email});
  if (!ins.ok()) return ins.error();
  return ins->last_insert_id;
}

utils::Status OperatorRepo::Update(const AuthUser& u) {
  return admin_->Exec("UPDATE auth_user SET username=?, email=? WHERE id=?", {u.username, u.email, u.id}).status();
}

utils::Status OperatorRepo::SetLoginTime(int64_t id) {
  return admin_->Exec("UPDATE auth_user SET last_login=UTC_TIMESTAMP() WHERE id=?", {id}).status();
}

utils::Status OperatorRepo::AlterPassword(int64_t id, const std::string& digest) {
  return admin_->Exec("UPDATE auth_user SET password=? WHERE id=?", {digest, id}).status();
}

utils::Status OperatorRepo::Delete(int64_t id) {
  // The super users are locked while the count is taken, so two super users
  // deleting each other at once cannot both succeed.
  return admin_->InTransaction([&](utils::db::Tx& tx) -> utils::Status {
    auto supers = tx.Query("SELECT id FROM auth_user WHERE is_superuser=1 FOR UPDATE");
    if (!supers.ok()) return supers.error();
    bool target_is_super = false;
    for (const auto& r : *supers)
      if (r.Int64(0) == id) target_is_super = true;
    if (target_is_super && supers->size() <= 1)
      return Error::Make(ErrorKind::kPermission, "the last super user cannot be deleted", kLastSuperUserCode);
    return tx.Exec("DELETE FROM auth_user WHERE id=?", {id}).status();
  });
}

utils::Result<AuthUser> OperatorRepo::GetByName(const std::string& name) {
  auto u = One(*admin_, "username=?", {name});
  if (!u.ok() && admin::IsNotFound(u.error()) && using_ldap_) return One(*admin_, "email=?", {name});
  return u;
}

utils::Result<AuthUser> OperatorRepo::GetById(int64_t id) { return One(*admin_, "id=?", {id}); }

utils::Result<bool> OperatorRepo::EmailInUse(const std::string& email, int64_t except_id) {
  auto op = One(*admin_, "email=? AND id<>?", {email, except_id});
  if (op.ok() && op->email == email) return true;
  if (!op.ok() && !admin::IsNotFound(op.error())) return op.error();
  auto n = tarni_->QueryInt64("SELECT COUNT(*) FROM `user` WHERE email=?", {email});
  if (!n.ok()) return n.error();
  return *n > 0;
}

bool NotificationOrderOk(const std::string& order) {
  if (order.empty()) return true;
  std::string col = order, dir;
  if (auto sp = order.find(' '); sp != std::string::npos) {
    col = order.substr(0, sp);
    dir = order.substr(sp + 1);
    if (dir != "asc" && dir != "desc") return false;
  }
  for (const char* c : {"id", "title", "send", "receiver", "state", "details", "create_at"})
    if (col == c) return true;
  return false;
}

utils::Result<std::pair<int64_t, std::vector<NotificationRecord>>> OperatorRepo::NotificationRecords(
    const std::string& order, int64_t limit, int64_t offset) {
  if (!NotificationOrderOk(order)) return Error::Invalid("invalid order key");
  auto total = tarni_->QueryInt64("SELECT COUNT(*) FROM notification_record");
  if (!total.ok()) return total.error();
  // The order key is one of the whitelisted column names above, never request text as such.
  std::string sql = "SELECT id, title, send, receiver, state, details, create_at FROM notification_record";
  if (!order.empty()) sql += " ORDER BY " + order;
  utils::db::Args args;
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args = {limit, offset};
  }
  auto rows = tarni_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<NotificationRecord> out;
  for (const auto& r : *rows) {
    NotificationRecord n{r.Int64(0), r.Str(1), r.Str(2), r.Str(3), r.Int64(4), r.Str(5), std::nullopt};
    if (auto t = r.Time(6)) n.create_at = t->time_since_epoch().count();
    out.push_back(std::move(n));
  }
  return std::make_pair(*total, std::move(out));
}

utils::Result<bool> OperatorRepo::NameInUse(const std::string& name, int64_t except_id) {
  auto n = admin_->QueryInt64("SELECT COUNT(*) FROM auth_user WHERE username=? AND id<>?", {name, except_id});
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace tarni::admin::console
