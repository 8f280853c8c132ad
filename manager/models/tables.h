#pragma once
// Field descriptors of the manager tables this layer writes whole rows of:
// each lists its columns once, and its inserts and updates come from it
// (utils/utils/db/fields.h). The tables themselves are provisioned by
// deploy/sql/platform.sql; date-time columns are written as UTC texts.
#include <cstdint>
#include <string>

#include "utils/utils/db/fields.h"

namespace tarni::manager::tables {

namespace db = utils::db;

// One row per user who ever signed in (state 1 signed in, 0 signed out).
struct UserLogin {
  std::string user_id, user_name, language;
  int64_t time_zone = 0;
  std::string email, os_type, os_detail, last_login;
  int64_t state = 0;
  static const db::Fields<UserLogin>& Schema();
};

// A bought traffic ticket; activate 0 until credited.
struct QuotaInsert {
  std::string ticket_id;
  int64_t traffic = 0;
  std::string start_at, end_at;
  int64_t type = 0;
  std::string user_id, dt;
  int64_t activate = 0;
  std::string product_id, product_name, product_desc;
  int64_t expires = 0;
  static const db::Fields<QuotaInsert>& Schema();
};

// A credited ticket: what is left of it; the id is the database's.
struct QuotaDetail {
  int64_t id = 0;
  std::string ticket_id;
  int64_t traffic = 0;
  std::string start_at, end_at;
  int64_t type = 0;
  std::string user_id, insert_id;
  static const db::Fields<QuotaDetail>& Schema();
};

struct Zone {
  std::string id, name, host, description, secret_key;
  int64_t type = 0;
  static const db::Fields<Zone>& Schema();
};

}  // namespace tarni::manager::tables
