// User accounts: creation and changes, look-ups, sign-in checks, identity
// codes and the addressees of administrative mails.
#include "manager/login/login.h"
#include "manager/models/internal.h"
#include "manager/models/store_accounts.h"
#include "manager/models/store_sessions.h"

namespace tarni::manager {

using namespace internal;

namespace {

// Turns user-table rows into records and writes changes back with bound arguments, keeping a
// failed query apart from an empty answer. Each look-up that yields UserInfoEx uses one Columns
// list twice, for the select text and for UserFromRow, so text and decoding stay in step. A
// password change runs in two steps, first the table and then the session area, and SessionsEnding
// carries both outcomes. Identity codes bypass the tables and live in Redis, and the system
// operator queries go to admin_ instead of db_.
const Columns kAddressee = {"user.user_id", "user.user_name", "user.email", "user.language"};

// The columns must be the list the rows were selected with, in the same order, because the fields
// are matched to it by position. No rows give an empty vector.
std::vector<UserInfoEx> Users(Columns columns, const adb::TextRows& rows) {
  std::vector<UserInfoEx> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(UserFromRow(columns, r));
  return out;
}

}  // namespace

// The id is generated before the insert, so it can be returned without reading the row back. A
// failed insert returns the database error with its kind unchanged, which is how a caller
// recognises a duplicate.
Result<std::string> AccountStore::SaveUser(const NewUserReq& req) {
  const std::string id = appkit::GetMongoObjectId();
  // The twelve columns and the twelve arguments below must keep the same order. is_complete is not
  // taken from the request: it is fixed at 1.
  const std::string sql =
      "insert into user(user_id,user_name,email,mobile_phone,company,account,role,sg_id,password,is_complete,"
      "company_id,company_role) values(?,?,?,?,?,?,?,?,?,?,?,?)";
  adb::udb::Args args{id,       req.user_name, req.email, req.mobile_phone, req.company,    req.account,
                      req.role, req.sg_id,     appkit::Pbkdf2(req.password), 1, req.company_id, req.company_role};
  // 8 is the zero-based position of the password digest in args (id is 0, sg_id is 7) and marks it
  // as secret for the trace. A column inserted before the password must move this number too.
  TraceSql(sql, args, {8});
  if (auto st = adb::DoExec(db_, sql, args); !st.ok()) {
    APPLOG_ERROR("SaveUser error:" << st.error().message);
    return st.error();
  }
  return id;
}

// The table is changed first, and sessions are ended only when a password was given and the change
// was stored. The caller must look at both parts of the result, since the second step can fail
// after the first has succeeded.
SessionsEnding AccountStore::UpdateUser(const UpdateUserReq& req) {
  PartialUpdate u("user");
  std::optional<size_t> secret;
  u.Set("user_name", req.user_name);
  u.Set("email", req.email);
  u.Set("mobile_phone", req.mobile_phone);
  u.Set("company", req.company);
  u.Set("company_id", req.company_id);
  u.Set("account", req.account);
  if (req.password) {
    // The digest's position is asked from the builder right before the digest is added. Asked
    // after Add, it would point at the following argument and the trace would mark the wrong
    // value.
    secret = u.NextArg();
    u.Add("password", appkit::Pbkdf2(*req.password));
  }
  u.Set("role", req.role);
  u.Set("company_role", req.company_role);
  u.Set("sg_id", req.sg_id);
  // The user id is bound last, after the values of the set list. This condition is what limits the
  // change to one user.
  u.Finish("where user_id = ?", {req.user_id});
  if (secret) TraceSql(u.sql(), u.args(), {*secret});
  else TraceSql(u.sql(), u.args());
  SessionsEnding out;
  if (auto st = adb::DoExec(db_, u.sql(), u.args()); !st.ok()) {
    APPLOG_ERROR("UpdateUser error:" << st.error().message);
    out.stored = st;
    // With the change not stored, the old password still holds, so the sessions are left alone.
    // ok() is false through `stored` alone.
    return out;
  }
  // A new password ends the sessions and the binding made with the old one.
  if (req.password) out.sessions = areas_.sessions->EndUserSessions(req.user_id);
  return out;
}

// Works like UpdateUser with a password, but always writes the digest and always goes on to end
// the sessions once it is stored.
SessionsEnding AccountStore::UpdateUserPassword(const std::string& user_id, const std::string& password) {
  const std::string sql = "update user set password = ? where user_id = ?";
  adb::udb::Args args{appkit::Pbkdf2(password), user_id};
  // The digest is the first argument here, hence position 0.
  TraceSql(sql, args, {0});
  SessionsEnding out;
  // The write has to come before the sessions are ended. In the reverse order somebody could sign
  // in again with the old password between the two steps and keep that session.
  out.stored = adb::DoExec(db_, sql, args).status();
  if (!out.stored.ok()) {
    APPLOG_ERROR("UpdateUserPassword error:" << out.stored.error().message);
    return out;
  }
  // Whoever held the old password must sign in again.
  out.sessions = areas_.sessions->EndUserSessions(user_id);
  return out;
}

// Both columns are written on each call; unlike UpdateUser there is no partial form. No credential
// changes, so the sessions stay.
Status AccountStore::UpdateLanguageTimeZone(const UpdateLanguageTimeZoneReq& req, const std::string& user_id) {
  return adb::DoExec(db_, "update user set language = ?,time_zone = ? where user_id = ?", req.language, req.time_zone,
                     user_id)
      .status();
}

// A non-empty email decides the look-up and account is then ignored, even in the LDAP fallback,
// which tries the email text against the account column. With email "x" and account "y", "y" is
// never queried. Only an empty email leads to a search by account.
Result<std::optional<UserInfoEx>> AccountStore::GetUserInfoByEmailNoCache(const std::string& email,
                                                                   const std::string& account) {
  static const Columns kCols = {"user_id", "user_name", "password", "email", "mobile_phone",
                                    "company", "product_code", "pic_url", "account", "role",
                                    "sg_id", "is_complete", "company_id", "company_role"};
  static const std::string kSelect = "select " + UserColumns(kCols) + " from user where ";
  // email and account compare byte for byte (binary collation of the schema).
  adb::udb::Result<adb::TextRows> rows = adb::TextRows{};
  if (!email.empty()) {
    rows = adb::DoQuery(db_, kSelect + "email = ?", email);
    // The account fallback is asked only when the address found nobody: a
    // failed query is the answer, not a reason to look elsewhere.
    if (rows.ok() && rows->empty() && login::IsUsingLdap()) rows = adb::DoQuery(db_, kSelect + "account = ?", email);
  } else {
    rows = adb::DoQuery(db_, kSelect + "account = ?", account);
  }
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UserInfoEx>{};
  return std::optional<UserInfoEx>(UserFromRow(kCols, rows->front()));
}

// A hit is answered without touching the table. A user who is not found is not cached, so one
// created later is seen by the next call.
Result<std::optional<UserInfoEx>> AccountStore::GetUserInfoByMail(const std::string& email) {
  const std::string key = keys::UserByMail(email);
  if (auto hit = CacheGet<UserInfoEx>(key)) {
    // The select below does not fetch the password, so a record stored from here has none.
    // Clearing it keeps that promise whatever record the key holds.
    hit->password.clear();
    return hit;
  }
  static const Columns kCols = {"user_id", "user_name", "language", "time_zone",
                                    "email",   "mobile_phone", "company", "pic_url"};
  auto rows = adb::DoQuery(db_, "select " + UserColumns(kCols) + " from user where email = ? ", email);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UserInfoEx>{};
  UserInfoEx u = UserFromRow(kCols, rows->back());  // the last row wins
  // Kept for 604800 seconds, which is seven days. The outcome of the write is not looked at, as
  // the record from the table is already the answer.
  CacheSet(key, u, kUserInfoSeconds);
  return std::optional<UserInfoEx>(std::move(u));
}

Result<std::optional<UserInfo>> AccountStore::GetUserByAccount(const std::string& account) {
  auto rows = adb::DoQuery(db_, "select user_id,user_name from user where account = ?", account);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UserInfo>{};
  return std::optional<UserInfo>(UserInfo{rows->front()[0], rows->front()[1]});
}

Result<std::vector<UserInfoEx>> AccountStore::GetUsersByCompanyID(const std::string& company_id) {
  static const Columns kCols = {"user_id", "user_name", "account", "email", "time_zone", "language"};
  auto rows = adb::DoQuery(db_, "select " + UserColumns(kCols) + " from user where company_id = ?", company_id);
  if (!rows.ok()) return rows.error();
  return Users(kCols, *rows);
}

// Reads every matching user, takes the total from that list and then cuts the page out of it in
// memory. The cost therefore follows the number of matches, not the page size.
Result<SolutionUsersPage> AccountStore::GetSolutionUsers(const SolutionUsersQuery& q) {
  // A sort column cannot be bound as an argument, so the request's text is only compared with this
  // table and never becomes part of the SQL.
  static const std::pair<const char*, const char*> kOrders[] = {
      {"-created", " order by a.create_at desc"}, {"-name", " order by a.user_name desc"},
      {"-account", " order by a.account desc"},   {"-email", " order by a.email desc"},
      {"created", " order by a.create_at asc"},   {"name", " order by a.user_name asc"},
      {"account", " order by a.account asc"},     {"email", " order by a.email asc"},
  };
  // Stays in force when the sort text is empty or unknown: newest first.
  std::string order = " order by a.create_at desc";
  for (const auto& [text, clause] : kOrders)
    if (q.sort == text) order = clause;
  static const Columns kCols = {"a.user_id", "a.user_name", "a.language", "a.time_zone", "a.email", "a.mobile_phone",
                                    "a.company",   "a.pic_url",   "a.account",  "a.role",      "a.sg_id"};
  // The condition that is always true lets each optional filter begin with " and ", whichever of
  // them is present.
  std::string sql = "select " + UserColumns(kCols) + " from user a where 1 =1";
  adb::udb::Args args;
  // The comma keeps the mark and its argument under one `if`, so their number and order always
  // agree. The name "li" is bound as "%li%" and matches anywhere in the column; a % or _ inside
  // the filter text acts as a wildcard.
  if (!q.name.empty()) sql += " and a.user_name like ?", args.emplace_back("%" + q.name + "%");
  if (!q.account.empty()) sql += " and a.account like ?", args.emplace_back("%" + q.account + "%");
  if (!q.email.empty()) sql += " and a.email like ?", args.emplace_back("%" + q.email + "%");
  sql += order;
  auto rows = adb::DoQuery(db_, sql, args);
  if (!rows.ok()) return rows.error();  // never an empty list in its place
  adb::TextRows all = std::move(*rows);
  const int64_t n = static_cast<int64_t>(all.size());
  // A size or number of 0 reads no rows (the total only).
  appkit::PageWindow win;
  if (q.page_no != 0 && q.page_size != 0) {
    auto w = appkit::PageByNumber(q.page_no, q.page_size);
    if (!w.ok()) return Error::Invalid(w.error().message);
    win = *w;
  }
  // The last page may be short: with 45 rows, offset 40 and limit 20, end is 45 and rows 40 to 44
  // are returned.
  const int64_t end = std::min(n, win.offset + win.limit);
  const int64_t start = win.offset;
  // Only an offset beyond the list is refused. With 45 rows, offset 45 gives an empty page, while
  // offset 60 gives end 45, which is less than 60, and so an error.
  if (end < start) return Error::Invalid("下标越界");
  SolutionUsersPage page;
  page.total = n;
  for (int64_t i = start; i < end; ++i) {
    page.users.push_back(UserFromRow(kCols, all[static_cast<size_t>(i)]));
  }
  return page;
}

Result<bool> AccountStore::IsBlaskUser(const std::string& user_id) {
  auto rows = adb::DoQuery(db_, "select user_id  from yw_black_list where user_id = ? ", user_id);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

// A user without a group is not restricted, and no query is made. With a group, the device needs a
// row of its own in it; a group with no rows admits no device.
Result<bool> AccountStore::ChkSecurityGroup(const UserInfoEx& user, const std::string& device_id) {
  if (user.sg_id.empty()) return true;
  auto rows = adb::DoQuery(db_, "select id  from security_group_detail where sg_id = ? and sg_detail = ? ", user.sg_id,
                           device_id);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

Result<bool> AccountStore::ChkSmtp() {
  auto rows = adb::DoQuery(db_, "select is_enable  from mail_server_config");
  if (!rows.ok()) return rows.error();
  // A missing configuration row counts as not enabled. The emptiness test must stay first, since
  // front() on no rows is undefined.
  return !rows->empty() && rows->front()[0] == "1";
}

// Uses CacheStore and returns its status, because Redis holds the only copy: a code that was not
// stored could never be redeemed. It lasts 1800 seconds, half an hour.
Status AccountStore::SaveIdCode(const std::string& code, const UserInfoB& user) {
  return CacheStore(keys::IdCode(code), user, kIdCodeSeconds);
}

Result<std::optional<UserInfoB>> AccountStore::GetIdCode(const std::string& code) {
  auto pool = cache::Get();
  if (!pool) return Error::Make(ErrorKind::kClosed, "no Redis pool");
  // GETDEL: of two callers with the same code only one gets the record.
  auto r = pool->Do({"GETDEL", keys::IdCode(code)});
  if (!r.ok()) {
    cache::LogErr(r.error().message, std::source_location::current());
    return r.error();
  }
  // Nil covers a code that never existed, has expired or was already taken; the caller cannot tell
  // these apart.
  if (r->IsNil()) return std::optional<UserInfoB>{};
  UserInfoB u;
  // The command above has already deleted the record, so an unreadable one is gone as well and a
  // second try finds nothing.
  if (auto st = json::Decode(r->str, u); !st.ok()) {
    APPLOG_WARNING("identity code record is no record: " << st.error().message);
    return std::optional<UserInfoB>{};
  }
  return std::optional<UserInfoB>(std::move(u));
}

Result<std::vector<AdminUser>> AccountStore::GetSystemAdmin() {
  // Without the second database the answer is an error and not an empty list, which would read as
  // "there are no operators".
  if (!admin_) return Error::Make(ErrorKind::kInvalidArgument, "no administration database");
  auto rows = adb::DoQuery(admin_, "select username,email from auth_user");
  if (!rows.ok()) return rows.error();
  std::vector<AdminUser> out;
  for (const auto& r : *rows) out.push_back(AdminUser{r[0], r[1]});
  return out;
}

Result<bool> AccountStore::CheckSystemAdminExistByEmail(const std::string& email) {
  if (!admin_) return Error::Make(ErrorKind::kInvalidArgument, "no administration database");
  auto rows = adb::DoQuery(admin_, "select id from auth_user where email = ?", email);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

// Roles 0 and 1 are left out and every other value is kept, so role 2 is listed. A NULL role is
// not listed either, since SQL does not count "not in" on NULL as true.
Result<std::vector<UserInfoEx>> AccountStore::GetCompanyAdmin(const std::string& company_id) {
  auto rows = adb::DoQuery(db_,
                           "select " + UserColumns(kAddressee) +
                               " from company join user on company.id=user.company_id where company.id=? and company_role not in (0,1)",
                           company_id);
  if (!rows.ok()) return rows.error();
  return Users(kAddressee, *rows);
}

// Every member whose role_id differs from 2 is addressed, not one particular role. The inner join
// drops memberships whose user row no longer exists.
Result<std::vector<UserInfoEx>> AccountStore::GetProjectAdmin(const std::string& project_id) {
  auto rows = adb::DoQuery(db_,
                           "select " + UserColumns(kAddressee) +
                               " from project_user join user on user.user_id= project_user.user_id where project_user.project_id = ? and "
                           "project_user.role_id!=2",
                           project_id);
  if (!rows.ok()) return rows.error();
  return Users(kAddressee, *rows);
}

}  // namespace tarni::manager
