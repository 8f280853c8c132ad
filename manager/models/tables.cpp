/*
 * Ties each row struct to its table by listing, per column, the name, the SQL type and the member
 * that holds the value. Each descriptor is a function-local static: built at the first call, once
 * even with concurrent callers, and then shared by reference for the rest of the process. A column
 * and its member must agree, with whole numbers in int64_t and date-times in strings.
 */
#include "manager/models/tables.h"

namespace tarni::manager::tables {

using db::kAutoIncrement;
using db::kNotNull;
using db::kPrimaryKey;

// Keyed by the user, so a user has one row that later sign-ins have to update.
const db::Fields<UserLogin>& UserLogin::Schema() {
  static const auto f = db::Fields<UserLogin>("user_login")
      .Col("user_id", "VARCHAR(24)", &UserLogin::user_id, kNotNull | kPrimaryKey)
      .Col("user_name", "VARCHAR(50)", &UserLogin::user_name)
      .Col("language", "VARCHAR(10)", &UserLogin::language)
      .Col("time_zone", "INT", &UserLogin::time_zone)
      .Col("email", "VARCHAR(50)", &UserLogin::email)
      .Col("os_type", "VARCHAR(45)", &UserLogin::os_type)
      .Col("os_detail", "VARCHAR(255)", &UserLogin::os_detail)
      .Col("last_login", "DATETIME", &UserLogin::last_login)
      .Col("state", "INT", &UserLogin::state);
  return f;
}

// The ticket id is the key, so the same ticket cannot be inserted twice.
const db::Fields<QuotaInsert>& QuotaInsert::Schema() {
  static const auto f = db::Fields<QuotaInsert>("js_user_quota_insert")
      .Col("ticket_id", "VARCHAR(64)", &QuotaInsert::ticket_id, kNotNull | kPrimaryKey)
      .Col("traffic", "BIGINT", &QuotaInsert::traffic)
      .Col("start_at", "DATETIME", &QuotaInsert::start_at)
      .Col("end_at", "DATETIME", &QuotaInsert::end_at)
      .Col("type", "INT", &QuotaInsert::type)
      .Col("user_id", "VARCHAR(24)", &QuotaInsert::user_id)
      .Col("dt", "DATETIME", &QuotaInsert::dt)
      .Col("activate", "INT", &QuotaInsert::activate)
      .Col("product_id", "VARCHAR(64)", &QuotaInsert::product_id)
      .Col("product_name", "VARCHAR(255)", &QuotaInsert::product_name)
      .Col("product_desc", "VARCHAR(255)", &QuotaInsert::product_desc)
      .Col("expires", "BIGINT", &QuotaInsert::expires);
  return f;
}

const db::Fields<QuotaDetail>& QuotaDetail::Schema() {
  // The id is a number the database assigns. The ticket id is an ordinary column here, so this key
  // does not stop a ticket from having several rows.
  static const auto f = db::Fields<QuotaDetail>("js_user_quota_detail")
      .Col("id", "BIGINT", &QuotaDetail::id, kNotNull | kPrimaryKey | kAutoIncrement)
      .Col("ticket_id", "VARCHAR(64)", &QuotaDetail::ticket_id)
      .Col("traffic", "BIGINT", &QuotaDetail::traffic)
      .Col("start_at", "DATETIME", &QuotaDetail::start_at)
      .Col("end_at", "DATETIME", &QuotaDetail::end_at)
      .Col("type", "INT", &QuotaDetail::type)
      .Col("user_id", "VARCHAR(24)", &QuotaDetail::user_id)
      .Col("insert_id", "VARCHAR(24)", &QuotaDetail::insert_id);
  return f;
}

// The id has the same width, 24 characters, as the user ids in the tables above.
const db::Fields<Zone>& Zone::Schema() {
  static const auto f = db::Fields<Zone>("zone")
      .Col("id", "VARCHAR(24)", &Zone::id, kNotNull | kPrimaryKey)
      .Col("name", "VARCHAR(50)", &Zone::name)
      .Col("host", "VARCHAR(255)", &Zone::host)
      .Col("description", "VARCHAR(100)", &Zone::description)
      .Col("secret_key", "VARCHAR(255)", &Zone::secret_key)
      .Col("type", "INT", &Zone::type);
  return f;
}

}  // namespace tarni::manager::tables
