// Sessions, client bindings, sign-in records, the activity log and the
// user-information cache.
#include <algorithm>
#include <set>

#include "manager/models/internal.h"
#include "manager/models/store_sessions.h"
#include "manager/models/tables.h"

namespace tarni::manager {

using namespace internal;

namespace {

// The two parts of "<user id>_<40 hex>"; none unless the token cuts into
// exactly two parts at "_".
std::optional<std::pair<std::string, std::string>> SplitToken(const std::string& token) {
  size_t cut = token.find('_');
  if (cut == std::string::npos || token.find('_', cut + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(token.substr(0, cut), token.substr(cut + 1));
}


// The keys matching `pattern`, by an incremental scan so one listing never
// blocks Redis for the whole key space; with `first_only` it stops at the
// first key found. A Redis failure (logged) is the error: a listing cut
// short would answer "no session" for sessions that live.
Result<std::vector<std::string>> ScanKeys(const std::string& pattern, bool first_only) {
  std::vector<std::string> out;
  auto pool = cache::Get();
  if (!pool) return Error::Make(ErrorKind::kClosed, "no Redis pool");
  std::string cursor = "0";
  do {
    auto r = pool->Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!r.ok()) {
      cache::LogErr(r.error().message, std::source_location::current());
      return r.error();
    }
    if (r->type != utils::cache::Reply::Type::kArray || r->elements.size() != 2)
      return Error::Make(ErrorKind::kProtocol, "SCAN answered no cursor and key list");
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) {
      out.push_back(k.str);
      if (first_only) return out;
    }
  } while (cursor != "0");
  return out;
}

}  // namespace

Result<std::optional<std::string>> SessionStore::DoAuth(int auth_type, const std::string& token) {
  const std::optional<std::string> none;
  if (auth_type != 1 || token.empty()) return none;
  auto parts = SplitToken(token);
  if (!parts) return none;
  const std::string key = keys::Token(token);
  auto held = cache::DoStrGet(key);
  if (!held.ok()) {
    if (held.error().Is(ErrorKind::kNotFound)) return none;
    return held.error();
  }
  if (held->empty() || *held != token) return none;
  auto renewed = cache::DoExpire(key, kTokenSeconds);
  if (!renewed.ok()) return renewed.error();
  if (!*renewed) return none;  // it lapsed between the two commands
  return std::optional<std::string>(parts->first);
}

Result<std::pair<bool, std::string>> SessionStore::ChkAppActive(const std::string& token) {
  auto parts = SplitToken(token);
  if (!parts) return std::make_pair(false, std::string());
  auto app = CacheRead<ActiveApp>(keys::ActiveApp(parts->first));
  if (!app.ok()) return app.error();
  return std::make_pair(app->has_value() && (*app)->token == token, parts->first);
}

Result<bool> SessionStore::ChkActiveApp(const ActiveApp& app) {
  auto held = CacheRead<ActiveApp>(keys::ActiveApp(app.user_id));
  if (!held.ok()) return held.error();
  return held->has_value();
}

Status SessionStore::CacheActiveApp(const ActiveApp& app) {
  return CacheStore(keys::ActiveApp(app.user_id), app, kActiveAppSeconds);
}

Result<bool> SessionStore::BindActiveAppIfFree(const ActiveApp& app) {
  // A binding that does not decode counts as none, as for ChkActiveApp.
  static const utils::cache::Script kBind(
      "local v = redis.call('GET', KEYS[1]) "
      "if v then local ok, d = pcall(cjson.decode, v) "
      "  if ok and type(d) == 'table' and d['token'] ~= ARGV[2] then return 0 end end "
      "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3]) "
      "return 1");
  auto pool = cache::Get();
  if (!pool) return Error{ErrorKind::kClosed, 0, "no Redis pool"};
  const std::string key = keys::ActiveApp(app.user_id);
  auto r = kBind.Run(*pool, {key}, {json::ToValue(app).dump(), app.token, std::to_string(kActiveAppSeconds)});
  if (!r.ok()) {
    APPLOG_ERROR("binding the client of " << keys::TraceableKey(key) << " failed: " << r.error().message);
    return r.error();
  }
  return r->integer == 1;
}

Status SessionStore::CacheActiveAppRemove(const std::string& user_id) {
  const std::string key = keys::ActiveApp(user_id);
  auto app = CacheRead<ActiveApp>(key);
  if (!app.ok()) return app.error();
  if (!app->has_value()) return {};
  // The binding stays in place when it cannot be kept as displaced first.
  if (auto st = CacheStore(keys::ActiveAppRemoved(user_id), **app, kActiveAppSeconds); !st.ok()) return st;
  return CacheDel(key);
}

Result<int> SessionStore::DoKeepAlive(const std::string& token, const std::string& user_id) {
  const std::string key = keys::ActiveApp(user_id);
  auto app = CacheRead<ActiveApp>(key);
  if (!app.ok()) return app.error();
  if (app->has_value() && (*app)->token == token) {
    auto r = cache::DoExpire(key, kActiveAppSeconds);
    return r.ok() && *r ? 1 : -2;
  }
  const std::string removed_key = keys::ActiveAppRemoved(user_id);
  auto removed = CacheRead<ActiveApp>(removed_key);
  if (!removed.ok()) return removed.error();
  if (removed->has_value() && (*removed)->token == token) {
    // Told once: a failed deletion only lets the next keep-alive be told again.
    (void)CacheDel(removed_key);
    return -4;
  }
  return app->has_value() ? -3 : -1;
}

Result<bool> SessionStore::DoKeepAlivePrivate(const std::string& user_id) {
  const std::string key = keys::ActiveApp(user_id);
  auto r = cache::DoExpire(key, kActiveAppSeconds);
  if (!r.ok()) return r.error();
  if (!*r) return false;
  auto app = CacheRead<ActiveApp>(key);
  if (!app.ok()) return app.error();
  if (app->has_value() && !(*app)->token.empty()) {
    auto renewed = cache::DoExpire(keys::Token((*app)->token), kTokenSeconds);
    if (!renewed.ok()) return renewed.error();
  }
  return true;
}

Status SessionStore::RefreshUserLogin(const UserInfoEx& user, const LoginReq& req) {
  const auto& f = tables::UserLogin::Schema();
  tables::UserLogin row{user.id,      user.name,     user.language,       user.time_zone, user.email,
                        req.os_type,  req.os_detail, appkit::GetNowUTC2(), 1};
  auto rows = adb::DoQuery(db_, "select user_id from user_login where user_id = ?", user.id);
  if (!rows.ok() || rows->empty()) {
    auto r = f.Insert(*db_, row);
    if (!r.ok()) APPLOG_ERROR("RefreshUserLogin insert: " << r.error().message);
    return r.status();
  }
  // The address of the first sign-in stays.
  auto r = f.Update(*db_, row, {"user_name", "language", "time_zone", "os_type", "os_detail", "last_login", "state"});
  if (!r.ok()) APPLOG_ERROR("RefreshUserLogin update: " << r.error().message);
  return r.status();
}

Result<std::vector<UserStatus>> SessionStore::GetUserAppStatus(const std::vector<std::string>& user_ids) {
  // The ids become part of a match pattern: only object ids, which hold no
  // pattern characters, are accepted.
  for (const auto& id : user_ids)
    if (!keys::IsObjectId(id)) return Error::Invalid("user id is not 24 hexadecimal digits");
  std::vector<UserStatus> out;
  out.reserve(user_ids.size());
  if (user_ids.size() == 1) {
    // One user: the scan may stop at his first session.
    UserStatus st;
    st.user_id = user_ids.front();
    auto sessions = ScanKeys(keys::TokenPattern(st.user_id), true);
    if (!sessions.ok()) return sessions.error();
    auto app = CacheRead<ActiveApp>(keys::ActiveApp(st.user_id));
    if (!app.ok()) return app.error();
    st.login_status = !sessions->empty();
    st.app_status = app->has_value();
    out.push_back(std::move(st));
    return out;
  }
  // A scan walks the whole key space whatever it matches: one scan over
  // every session key ("tm_tk__<user id>_<token>") serves the whole list.
  std::set<std::string> signed_in;
  constexpr size_t kPrefix = 7;  // "tm_tk__"
  auto all = ScanKeys(keys::AllTokensPattern(), false);
  if (!all.ok()) return all.error();
  for (const auto& key : *all) {
    const size_t cut = key.find('_', kPrefix);
    if (key.size() > kPrefix && cut != std::string::npos) signed_in.insert(key.substr(kPrefix, cut - kPrefix));
  }
  // The app records, read in batches of MGET.
  constexpr size_t kBatch = 500;
  std::vector<bool> app(user_ids.size(), false);
  auto pool = cache::Get();
  if (!pool) return Error::Make(ErrorKind::kClosed, "no Redis pool");
  for (size_t at = 0; at < user_ids.size(); at += kBatch) {
    std::vector<std::string> cmd = {"MGET"};
    const size_t end = std::min(user_ids.size(), at + kBatch);
    for (size_t i = at; i < end; ++i) cmd.push_back(keys::ActiveApp(user_ids[i]));
    auto r = pool->Do(cmd);
    if (!r.ok()) {
      cache::LogErr(r.error().message, std::source_location::current());
      return r.error();
    }
    if (r->type != utils::cache::Reply::Type::kArray || r->elements.size() != end - at)
      return Error::Make(ErrorKind::kProtocol, "MGET answered no list of the keys asked");
    for (size_t i = at; i < end; ++i) {
      const auto& v = r->elements[i - at];
      if (v.type != utils::cache::Reply::Type::kString) continue;
      ActiveApp a;
      if (auto st = json::Decode(v.str, a); st.ok()) app[i] = true;
      else APPLOG_WARNING("cache value of " << keys::TraceableKey(cmd[i - at + 1]) << " is no record: " << st.error().message);
    }
  }
  for (size_t i = 0; i < user_ids.size(); ++i)
    out.push_back(UserStatus{user_ids[i], signed_in.count(user_ids[i]) > 0, app[i]});
  return out;
}

Result<std::optional<UserInfoEx>> SessionStore::GetUserInfo(const std::string& user_id) {
  const std::string key = keys::UserInfo(user_id);
  if (auto hit = CacheGet<UserInfoEx>(key)) {
    hit->password.clear();
    return hit;
  }
  // Every column of the row but the password digest.
  static const Columns kCols = {"user_id", "user_name", "language",   "time_zone", "email",
                                    "mobile_phone", "company", "pic_url", "create_at", "role",
                                    "sg_id",   "account",   "company_id", "company_role"};
  auto rows = adb::DoQuery(db_, "select " + UserColumns(kCols) + " from user where user_id = ? ", user_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UserInfoEx>{};
  UserInfoEx u = UserFromRow(kCols, rows->front());
  CacheSet(key, u, kUserInfoSeconds);
  return std::optional<UserInfoEx>(std::move(u));
}

Status SessionStore::CacheUserInfo(const UserInfoEx& user) {
  UserInfoEx u = user;
  u.password.clear();  // a digest is never cached
  return CacheStore(keys::UserInfo(u.id), u, kUserInfoSeconds);
}

Status SessionStore::UpdateUserInfo(const std::string& user_id, const UserReq& change) {
  PartialUpdate u("user");
  u.Set("user_name", change.user_name);
  u.Set("mobile_phone", change.mobile_phone);
  u.Set("pic_url", change.pic_url);
  u.Finish("where user_id = ?", {user_id});
  return adb::DoExec(db_, u.sql(), u.args());
}

Status SessionStore::RemoveUserInfoCache(const std::string& user_id) {
  // The address of the cached record and the one of the row: after a change
  // of address both entries show the user. A failed read leaves out only the
  // keys that depend on it, and is the answer.
  Status first;
  auto keep = [&first](const Status& st) {
    if (!st.ok() && first.ok()) first = st;
  };
  std::vector<std::string> drop = {keys::UserInfo(user_id), keys::Projects(user_id)};
  std::vector<std::string> emails;
  auto cached = CacheRead<UserInfoEx>(keys::UserInfo(user_id));
  keep(cached.status());
  if (cached.ok() && cached->has_value() && !(*cached)->email.empty()) emails.push_back((*cached)->email);
  auto rows = adb::DoQuery(db_, "select email from user where user_id = ?", user_id);
  keep(rows.status());
  if (rows.ok())
    for (const auto& r : *rows)
      if (!r[0].empty() && std::find(emails.begin(), emails.end(), r[0]) == emails.end()) emails.push_back(r[0]);
  for (const auto& e : emails) drop.push_back(keys::UserByMail(e));
  auto projects = adb::DoQuery(db_, "select project_id from project_user where user_id = ?", user_id);
  keep(projects.status());
  if (projects.ok())
    for (const auto& r : *projects) drop.push_back(keys::ProjectUsers(r[0]));
  auto groups = adb::DoQuery(db_, "select group_id from project_group_member where user_id = ?", user_id);
  keep(groups.status());
  if (groups.ok())
    for (const auto& r : *groups) drop.push_back(keys::Group(r[0]));
  keep(CacheDels(drop));
  return first;
}

}  // namespace tarni::manager

namespace tarni::manager {

Status SessionStore::EndUserSessions(const std::string& user_id) {
  if (!keys::IsObjectId(user_id)) return Error::Invalid("user id is not 24 hexadecimal digits");
  Status result = Status::Ok();
  auto sessions = ScanKeys(keys::TokenPattern(user_id), false);
  if (!sessions.ok()) {
    APPLOG_ERROR("listing the sessions of user " << user_id << " failed: " << sessions.error().message);
    result = sessions.error();
  } else {
    for (const auto& key : *sessions) {
      if (auto st = cache::DoDel(key); !st.ok()) {
        APPLOG_ERROR("ending a session of user " << user_id << " failed: " << st.error().message);
        if (result.ok()) result = st;
      }
    }
  }
  // The bound client learns at its next keep-alive that it was displaced.
  if (auto st = CacheActiveAppRemove(user_id); !st.ok()) {
    APPLOG_ERROR("removing the client binding of user " << user_id << " failed: " << st.error().message);
    if (result.ok()) result = st;
  }
  return result;
}

Status SessionStore::SignOutUserLogin(const std::string& user_id) {
  auto r = adb::DoExec(db_, "update user_login set state = 0 where user_id = ?", user_id);
  if (!r.ok()) APPLOG_ERROR("SignOutUserLogin: " << r.error().message);
  return r.ok() ? Status::Ok() : Status(r.error());
}

}  // namespace tarni::manager
