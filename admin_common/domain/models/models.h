/*
 * Defines the records that pass between the database, the Redis cache and the consoles' JSON,
 * together with the codecs for their times. A row is read into a record through its Schema(),
 * whose columns are listed in models.cpp; the record then leaves as a reply through the Describe
 * that TARNI_JSON supplies, or goes to the cache wrapped in CacheForm, which uses DescribeCache
 * instead. Members without a column, such as details or stat, are filled by other code after the
 * read. The time codecs stand before the records because a template specialisation has to be
 * declared before its first use.
 */
#pragma once
// Domain records of the administration data layer: each maps its table's
// columns once (db::Fields) and its JSON keys once (TARNI_JSON, the reply
// form). Records kept in the Redis cache also describe a cache form
// (DescribeCache) holding every stored field, times included, so a record
// served from the cache equals the one read from the database.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/db/fields.h"
#include "utils/utils/json/json.h"
#include "wire/manager/records.h"

namespace tarni::utils::json {
// A date-time as whole Unix seconds (the cache form only; reply forms never
// write stored times directly).
template <>
struct Codec<utils::db::TimePoint> {
  // Appends bare digits without quotes, so that Read finds a number again: 2024-03-01T08:00:00Z is
  // written as 1709280000.
  static void Write(std::string& out, const utils::db::TimePoint& v) {
    out += std::to_string(v.time_since_epoch().count());
  }
  static std::string Read(const Value& j, utils::db::TimePoint& v) {
    // A number in quotes or with a fraction is refused, and v keeps its former value. An empty
    // returned string means success; a refusal returns the mismatch text.
    if (!j.is_number_integer()) return detail::Mismatch(j, "Unix seconds");
    v = utils::db::TimePoint(std::chrono::seconds(j.get<int64_t>()));
    return "";
  }
  // The epoch counts as empty because it is what a value-initialised TimePoint holds, such as
  // create_at{} in Zone. A real 1970-01-01T00:00:00Z cannot be told from it, so a field that needs
  // the difference has to be optional.
  static bool Empty(const utils::db::TimePoint& v) { return v.time_since_epoch().count() == 0; }
};
}  // namespace tarni::utils::json

namespace tarni::admin {
// A stored date-time whose reply form is RFC 3339 text in UTC
// ("2024-03-01T08:00:00Z"); a NULL column is the zero time
// "0001-01-01T00:00:00Z".
struct Rfc3339Time {
  // Empty stands for a NULL column, which keeps a missing time apart from the epoch.
  std::optional<utils::db::TimePoint> t;
  bool operator==(const Rfc3339Time&) const = default;
};
// Takes the bare optional, so it also serves records that hold a std::optional<TimePoint> and not
// an Rfc3339Time.
std::string FormatRfc3339(const std::optional<utils::db::TimePoint>& t);
// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; false when malformed.
bool ParseRfc3339(std::string_view text, std::optional<utils::db::TimePoint>& out);
}  // namespace tarni::admin

namespace tarni::utils::json {
// Has to be visible before a record with an Rfc3339Time member is described, since C++ forbids
// specialising a template after it was instantiated for that type. This is why the namespaces are
// closed and reopened around the time types.
template <>
struct Codec<admin::Rfc3339Time> {
  static void Write(std::string& out, const admin::Rfc3339Time& v) { detail::WriteString(out, admin::FormatRfc3339(v.t)); }
  static std::string Read(const Value& j, admin::Rfc3339Time& v) {
    // is_string is tested first because get<std::string>() throws on a value of another type.
    // ParseRfc3339 sets v.t only on success, so a refused text leaves it as it was.
    if (!j.is_string() || !admin::ParseRfc3339(j.get<std::string>(), v.t)) return detail::Mismatch(j, "RFC 3339 date-time");
    return "";
  }
  // Only a missing time is empty here; the epoch counts as a real time, unlike in the TimePoint
  // codec above.
  static bool Empty(const admin::Rfc3339Time& v) { return !v.t; }
};
}  // namespace tarni::utils::json

namespace tarni::utils::db {
// Lets an Rfc3339Time member stand in a schema like a member of any other column type; Company and
// PackageJob rely on it.
template <>
struct FieldCodec<admin::Rfc3339Time> {
  static void Read(const Row& row, const Value& v, admin::Rfc3339Time& out) { out.t = row.ToTime(v); }
  // A missing time becomes a default Value. The year-1 text belongs to JSON and is not what gets
  // stored.
  static Value Write(const admin::Rfc3339Time& v) { return v.t ? Value(*v.t) : Value(); }
};
}  // namespace tarni::utils::db

namespace tarni::admin {

namespace db = utils::db;
namespace json = utils::json;
using db::TimePoint;

// The cache form of a record R: R::DescribeCache lists every field kept.
template <class R>
struct CacheForm {
  // The record is held by value, so the wrapper owns it: move a record in to write it, and move it
  // out after a read.
  R value;
  // Passes f straight on, so the cached fields stand at the top level without a "value" key around
  // them. R must have a DescribeCache; Zone and Task have none and cannot be used here.
  TARNI_JSON(s, f) { R::DescribeCache(s.value, f); }
};

// ------------------------------------------------------------------ zones

struct Zone {
  // A Zone in memory carries its secret_key; what keeps it out of replies is its absence from the
  // key list below. Adding it there would also put it into JSON that nests a Zone, such as the
  // reply of a Workspace.
  std::string id, name, host, description, secret_key;
  int64_t type = 0;
  // Not optional, so an unset time is the epoch and cannot be told from a NULL column.
  TimePoint create_at{}, update_at{};

  // models.cpp gives the same name to db::Fields as a literal of its own, so the two have to be
  // changed together. This holds for the other records with a schema as well.
  static constexpr const char* TableName() { return "zone"; }
  static const db::Fields<Zone>& Schema();
  // Reply form: secret_key is written only toward the manager (ZoneReq).
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("host", s.host);
    f("description", s.description);
    f("type", s.type);
  }
};

// ------------------------------------------------------------------ users

struct User {
  std::string id, user_name, product_code, language;
  int64_t time_zone = 0;
  std::string email, phone_number, pic_url, account;
  int64_t role = 0, company_role = 0;
  std::string sg_id;
  std::string password;  // never written to JSON, never read from it
  std::string company_id, company;
  TimePoint create_at{}, update_at{};
  // Neither online nor in_blacklist comes from the user row. Both are among the JSON keys and
  // therefore also in the cache form, so a cached user shows them as they were when the entry was
  // written.
  int64_t online = 0;
  bool in_blacklist = false;

  static constexpr const char* TableName() { return "user"; }
  static const db::Fields<User>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
    // The key is "username", while the member and the column are user_name.
    f("username", s.user_name);
    f("product_code", s.product_code);
    f("language", s.language);
    f("time_zone", s.time_zone);
    f("email", s.email);
    f("phone_number", s.phone_number);
    f("pic_url", s.pic_url);
    f("account", s.account);
    f("role", s.role);
    f("company_role", s.company_role);
    f("sg_id", s.sg_id);
    f("company_id", s.company_id);
    f("company", s.company);
    f("online", s.online);
    f("in_blacklist", s.in_blacklist);
  }
  // Everything but the password.
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // Starts from the reply keys, so a key added to the reply enters the cache too. A User taken
    // from the cache has an empty password, and code that has to compare or keep the stored one
    // must read the row.
    Describe(s, f);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};

// ------------------------------------------------------------------ server configuration

struct ServerConfig {
  int64_t id = 0;
  std::string version;
  int64_t compatibility_s = 0, compatibility_e = 0, max_available_traffic = 0;
  std::string tarni_manager_code;
  int64_t max_upload_bps = 0, max_download_bps = 0, project_max_segs_num = 0, project_min_seg_size = 0,
          project_max_seg_size = 0, calcu_traffic_interval = 0, package_expire = 0, package_delete_expire = 0;
  // Optional, because a server without a recorded start is not the same as one started at the
  // epoch.
  std::optional<TimePoint> system_start_dt;
  // Exact decimals, kept as their text (written in JSON as quoted text).
  std::string overdraw_n = "0", size_n = "0";
  int64_t security_group = 0;
  std::string server_name, server_type;
  std::optional<TimePoint> update_at;
  std::string host_name;
  double over_draw_n = 0;
  std::string system_id;

  static constexpr const char* TableName() { return "server_config"; }
  static const db::Fields<ServerConfig>& Schema();
  template <class S, class F>
  static void DescribeCommon(S& s, F& f) {
    f("id", s.id);
    // DescribeServerLimits receives the whole record and works on its members, so the members it
    // names have to keep their names in this struct. Its keys come directly after "id".
    wire::manager::DescribeServerLimits(s, f);
    f("package_expire", s.package_expire);
    f("package_delete_expire", s.package_delete_expire);
    f("overdraw_n", s.overdraw_n);
    f("size_n", s.size_n);
    f("security_group", s.security_group);
    f("server_name", s.server_name);
    f("server_type", s.server_type);
    f("hostname", s.host_name);
    f("over_draw_n", s.over_draw_n);
    f("system_id", s.system_id);
  }
  TARNI_JSON(s, f) { DescribeCommon(s, f); }
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // Reply and cache share the common part, so a new field goes into DescribeCommon to reach
    // both. The two times are added for the cache alone.
    DescribeCommon(s, f);
    f("system_start_dt", s.system_start_dt);
    f("update_at", s.update_at);
  }
};

// ------------------------------------------------------------------ mail server

struct SmtpServer {
  int64_t id = 0;
  bool is_enable = false;
  std::string contact_name, description, host;
  int64_t port = 0;
  std::string account;
  std::string password;  // base64 of the SMTP password
  bool tls = false;
  std::optional<TimePoint> create_at, update_at;

  static constexpr const char* TableName() { return "mail_server_config"; }
  static const db::Fields<SmtpServer>& Schema();
  TARNI_JSON(s, f) {
    f("enable", s.is_enable);
    f("contact_name", s.contact_name);
    f("description", s.description);
    f("host", s.host);
    f("port", s.port);
    f("account", s.account);
    // The reply keys include the password in its base64 form, while the cache form does not. A
    // record that came from the cache therefore has an empty password here, and storing such a
    // record would lose the real one.
    f("password", s.password);
    f("tls", s.tls);
  }
  // The cached copy never holds the password: edits read the row itself.
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // The keys are listed one by one and not taken from Describe, which would bring the password
    // along. A field added to the reply has to be added here by hand. id and the two times are
    // found in this form and not in the reply.
    f("id", s.id);
    f("enable", s.is_enable);
    f("contact_name", s.contact_name);
    f("description", s.description);
    f("host", s.host);
    f("port", s.port);
    f("account", s.account);
    f("tls", s.tls);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};

// ------------------------------------------------------------------ security groups

struct SecurityGroupDetail {
  int64_t id = 0;
  std::string sg_id, sg_detail;
  int64_t type = 0;
  std::string description;
  std::optional<TimePoint> create_at, update_at;

  static constexpr const char* TableName() { return "security_group_detail"; }
  static const db::Fields<SecurityGroupDetail>& Schema();
  TARNI_JSON(s, f) {
    // Here "id" is the number of the detail's row, whereas the "id" of a group is its sg_id. The
    // detail's own sg_id is left out; in a group's reply the enclosing group already shows it.
    f("id", s.id);
    f("sg_detail", s.sg_detail);
    f("type", s.type);
    f("description", s.description);
  }
};

// id numbers the database row, while sg_id is the identifier that replies, User and
// SecurityGroupDetail use. Passing one where the other is meant finds nothing or does not compile,
// as their types differ.
struct SecurityGroup {
  int64_t id = 0;
  std::string sg_id, name, description, company_id;
  std::optional<TimePoint> create_at, update_at;
  std::vector<SecurityGroupDetail> details;

  static constexpr const char* TableName() { return "security_group"; }
  static const db::Fields<SecurityGroup>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.sg_id);
    f("name", s.name);
    f("description", s.description);
    f("company_id", s.company_id);
    // A group without details has no "details" key at all, so a client has to take a missing key
    // as an empty list.
    f("details", s.details, json::kOmitEmpty);
  }
  // The group without its details (details are always read from the database).
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // The cache keeps both identifiers, so the row number gets the key "row_id" and sg_id its own
    // name. In the reply "id" means sg_id, so the two forms cannot be read in place of each other.
    f("row_id", s.id);
    f("sg_id", s.sg_id);
    f("name", s.name);
    f("description", s.description);
    f("company_id", s.company_id);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};

// ------------------------------------------------------------------ transfer tasks and audit records

// One transfer task (its reply form is that of the consoles' task lists).
struct Task {
  std::string id, user_id, package_id, file_id, project_id, zone_id;
  int64_t operation = 0, state = 0, allocated_bitrate = 0, max_bitrate = 0, min_bitrate = 0, avg_bitrate = 0;
  std::string peer_ip;
  int64_t total_traffic = 0, total_bytes = 0, ubex_backend = 0;
  // Optional, since a task may exist before it starts or finishes. None of the four times is among
  // the reply keys below.
  std::optional<TimePoint> start_at, finish_at, create_at, update_at;

  static constexpr const char* TableName() { return "task"; }
  static const db::Fields<Task>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("user_id", s.user_id);
    f("package_id", s.package_id);
    f("file_id", s.file_id);
    f("project_id", s.project_id);
    f("zone_id", s.zone_id);
    f("operation", s.operation);
    f("state", s.state);
    f("allocated_bitrate", s.allocated_bitrate);
    f("max_bitrate", s.max_bitrate);
    f("min_bitrate", s.min_bitrate);
    f("peer_ip", s.peer_ip);
    f("total_traffic", s.total_traffic);
    f("total_bytes", s.total_bytes);
    f("avg_bitrate", s.avg_bitrate);
    f("ubex_backend", s.ubex_backend);
  }
};

// Has no cache form, so CacheForm cannot wrap it. Its project members go out under workspace
// names, while the table and the C++ members keep the word project.
struct OperationLog {
  std::string id, operator_id, operator_name, to_user_id, to_user_name;
  int64_t action = 0;
  std::string details, project_id, project_name;
  std::optional<TimePoint> operation_at;
  std::string ip, data, company_id;

  static constexpr const char* TableName() { return "log_op"; }
  static const db::Fields<OperationLog>& Schema();
  TARNI_JSON(s, f) {
    // DescribeLogEntry receives the whole record and adds the keys of the shared wire form first;
    // the five keys after it are added by this record. A member that the shared function names
    // cannot be renamed here alone.
    wire::manager::DescribeLogEntry(s, f);
    f("workspace_id", s.project_id);
    f("workspace_name", s.project_name);
    f("ip", s.ip);
    f("data", s.data);
    f("company_id", s.company_id);
  }
};

// ------------------------------------------------------------------ companies

struct CompanyStat {
  // These counts have no schema and are not part of the company row; other code works them out and
  // places them in Company::stat.
  int64_t members_cnt = 0, workspaces_cnt = 0, packages_cnt = 0;
  TARNI_JSON(s, f) {
    f("members_cnt", s.members_cnt);
    f("workspaces_cnt", s.workspaces_cnt);
    f("packages_cnt", s.packages_cnt);
  }
};

// The key list is split into head, expiry and times so that CompanyInfo can reuse the first and
// last parts and write the expiry in its own way. Both types offer GetAccountQuota and
// GetExpiredAt, so a template can work with either.
struct Company {
  std::string id, name, short_name, pic_url, token_api, description;
  int64_t storage_quota = 0, archive_storage_quota = 0, account_quota = 0;
  Rfc3339Time expired_at, create_at, update_at;
  std::optional<CompanyStat> stat;  // filled by Find with statistics

  int64_t GetAccountQuota() const { return account_quota; }
  // Returns a reference into the record, so it must not outlive the Company it came from.
  const Rfc3339Time& GetExpiredAt() const { return expired_at; }
  static constexpr const char* TableName() { return "company"; }
  static const db::Fields<Company>& Schema();
  template <class S, class F>
  static void DescribeHead(S& s, F& f) {
    // Stops before "expired_at", the one key whose form differs between Company and CompanyInfo.
    f("id", s.id);
    f("name", s.name);
    f("short_name", s.short_name);
    f("pic_url", s.pic_url);
    f("token_api", s.token_api);
    f("description", s.description);
    f("storage_quota", s.storage_quota);
    f("archive_storage_quota", s.archive_storage_quota);
    f("account_quota", s.account_quota);
  }
  template <class S, class F>
  static void DescribeTimes(S& s, F& f) {
    // The keys are "create" and "update", without the _at that the members and columns have.
    f("create", s.create_at);
    f("update", s.update_at);
  }
  template <class S, class F>
  static void DescribeCommon(S& s, F& f) {
    DescribeHead(s, f);
    f("expired_at", s.expired_at);
    DescribeTimes(s, f);
  }
  TARNI_JSON(s, f) {
    DescribeCommon(s, f);
    // Given without kOmitEmpty, unlike the stat of a Workspace, so the key is not dropped when no
    // statistics were loaded. The cache form leaves it out, and a company from the cache has an
    // empty stat.
    f("stat", s.stat);
  }
  // The reply form holds every stored field (times as RFC 3339 text).
  template <class S, class F>
  static void DescribeCache(S& s, F& f) { DescribeCommon(s, f); }
};

// A company whose expiry is written as Unix seconds.
struct CompanyInfo {
  // Has to stay declared before expired_at: members are initialised in the order of declaration,
  // and the constructor computes expired_at from company. With the order swapped it would read a
  // Company that does not exist yet.
  Company company;
  // Computed once by the constructor. A later change to company.expired_at does not reach it, nor
  // the other way round; GetExpiredAt returns the company's value, while the JSON shows this one.
  int64_t expired_at = 0;
  CompanyInfo() = default;
  // Because c has been moved from, the expiry is read from the member company. A missing expiry
  // gives 0, and 2024-03-01T08:00:00Z gives 1709280000.
  explicit CompanyInfo(Company c)
      : company(std::move(c)), expired_at(company.expired_at.t ? company.expired_at.t->time_since_epoch().count() : 0) {}
  int64_t GetAccountQuota() const { return company.account_quota; }
  const Rfc3339Time& GetExpiredAt() const { return company.expired_at; }
  static constexpr const char* TableName() { return "company"; }
  TARNI_JSON(s, f) {
    Company::DescribeHead(s.company, f);
    // Keys and order are the same as in Company's reply; what changes is the value, a number here
    // and a text there.
    f("expired_at", s.expired_at);
    Company::DescribeTimes(s.company, f);
    f("stat", s.company.stat);
  }
};

// One zone bound to one company; its JSON keys are the field names.
struct CompanyZone {
  std::string company_id, zone_id;
  std::optional<TimePoint> create_at;
  static constexpr const char* TableName() { return "company_zone"; }
  static const db::Fields<CompanyZone>& Schema();
  TARNI_JSON(s, f) {
    // The three keys are capitalised, unlike the lower-case keys of the other records, and clients
    // depend on the exact letters.
    f("CompanyID", s.company_id);
    f("ZoneID", s.zone_id);
    f("CreateAt", s.create_at);
  }
};

// A result record without table or schema, filled by other code. The member user_count goes out as
// "users_count". The defaulted comparison covers all ten numbers, so a new member takes part in it
// without further work.
struct CompanyTotals {
  int64_t user_count = 0, workspaces_count = 0, packages_count = 0, files_count = 0, files_count_file = 0,
          files_size = 0, zones_count = 0, upload_traffic = 0, download_traffic = 0, storage_size = 0;
  TARNI_JSON(s, f) {
    f("users_count", s.user_count);
    f("workspaces_count", s.workspaces_count);
    f("packages_count", s.packages_count);
    f("files_count", s.files_count);
    f("files_count_file", s.files_count_file);
    f("files_size", s.files_size);
    f("zones_count", s.zones_count);
    f("upload_traffic", s.upload_traffic);
    f("download_traffic", s.download_traffic);
    f("storage_size", s.storage_size);
  }
  bool operator==(const CompanyTotals&) const = default;
};

// One traffic figure with its time: dt is a plain number and goes out as "timestamp". Like
// CompanyTotals it has no schema and compares member by member.
struct StatTraffic {
  int64_t upload_traffic = 0, download_traffic = 0, dt = 0;
  TARNI_JSON(s, f) {
    f("upload_traffic", s.upload_traffic);
    f("download_traffic", s.download_traffic);
    f("timestamp", s.dt);
  }
  bool operator==(const StatTraffic&) const = default;
};

// A user with its times as Unix seconds (a company member, a blacklisted user).
struct UserInfo {
  // Has to stay declared before the two times, which the constructor computes from it.
  User user;
  // Copies of the times in user, made at construction. User's own key list has no "create_at" or
  // "update_at", so adding these keys does not write them twice.
  int64_t create_at = 0, update_at = 0;
  UserInfo() = default;
  // The times are read from the member user, as u has been moved from by then. They are not
  // optional in User, so an unset time simply gives 0.
  explicit UserInfo(User u)
      : user(std::move(u)), create_at(user.create_at.time_since_epoch().count()), update_at(user.update_at.time_since_epoch().count()) {}
  static constexpr const char* TableName() { return "user"; }
  TARNI_JSON(s, f) {
    User::Describe(s.user, f);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};
using CompanyMember = UserInfo;

// The progress of an asynchronous company deletion (kept in Redis).
struct DeleteCompanyState {
  // The member err_no goes out as "errno"; it cannot bear that name itself, because <cerrno>
  // defines errno as a macro.
  int64_t state = 0, progress = 0, err_no = 0;
  std::string err_msg;
  std::string company_id;  // stored, so that the progress reads can renew the company's marker
  TARNI_JSON(s, f) {
    f("state", s.state);
    f("progress", s.progress);
    f("errno", s.err_no);
    f("errmsg", s.err_msg);
    f("company_id", s.company_id);
  }
};

// ------------------------------------------------------------------ blacklist

struct Blacklist {
  // Has neither JSON keys nor a cache form, so this row is for database use; a blacklisted user is
  // shown through UserInfo instead.
  int64_t id = 0;
  std::string user_id;
  std::optional<TimePoint> operate_at;
  std::string operate_id;
  static constexpr const char* TableName() { return "yw_black_list"; }
  static const db::Fields<Blacklist>& Schema();
};

// ------------------------------------------------------------------ workspaces

struct WorkspaceStat {
  int64_t members_num = 0, admins_num = 0, users_num = 0, packages_num = 0, files_num = 0, files_num_file = 0,
          files_num_dir = 0, files_num_dir_blank = 0, total_size = 0;
  // The key for the number of admins is passed in together with its member, so the shared function
  // need not know the name used here. It takes the remaining counts from the record itself.
  TARNI_JSON(s, f) { wire::manager::DescribeProjectStat(s, f, "admins_num", s.admins_num); }
  bool operator==(const WorkspaceStat&) const = default;
};

// A workspace is called project in the database, and replies are mixed: File and OperationLog
// write "workspace_id", while Package and Task write "project_id". Check the key lists before
// relying on either name.
struct Workspace {
  std::string id, name, description, creater_id, creater_name, zone_id;
  int64_t pkg_expire = 0, pkg_expire_after_download = 0;
  bool allow_pkg_level_expiration = false;
  int64_t max_seg_num = 0, min_seg_size = 0, max_seg_size = 0, max_upload_bandwidth = 0, max_download_bandwidth = 0,
          save_mode = 0;
  std::string pic_url, company_id;
  int64_t storage_quota = 0;
  TimePoint create_at{}, update_at{};
  // creater, stat and zone are loaded separately from the row. creater_id and zone_id are the
  // stored references, and they are present even when the objects are not.
  std::optional<User> creater;
  std::optional<WorkspaceStat> stat;
  std::optional<Zone> zone;

  static constexpr const char* TableName() { return "project"; }
  static const db::Fields<Workspace>& Schema();
  template <class S, class F>
  static void DescribeCommon(S& s, F& f) {
    f("id", s.id);
    f("name", s.name);
    f("description", s.description);
    f("creater_id", s.creater_id);
    f("creater_name", s.creater_name);
    f("zone_id", s.zone_id);
    f("pkg_expire", s.pkg_expire);
    f("pkg_expire_after_download", s.pkg_expire_after_download);
    f("allow_pkg_level_expiration", s.allow_pkg_level_expiration);
    // The key has an s that the member and the column max_seg_num lack.
    f("max_segs_num", s.max_seg_num);
    f("min_seg_size", s.min_seg_size);
    f("max_seg_size", s.max_seg_size);
    f("max_upload_bandwidth", s.max_upload_bandwidth);
    f("max_download_bandwidth", s.max_download_bandwidth);
    f("save_mode", s.save_mode);
    f("pic_url", s.pic_url);
    f("company_id", s.company_id);
    f("storage_quota", s.storage_quota);
  }
  TARNI_JSON(s, f) {
    DescribeCommon(s, f);
    // The three nested objects are dropped from the reply when empty, so a missing key means that
    // the object was not loaded, and not that the workspace has no creater or zone.
    f("creater", s.creater, json::kOmitEmpty);
    f("stat", s.stat, json::kOmitEmpty);
    f("zone", s.zone, json::kOmitEmpty);
  }
  // The stored columns, times included.
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // The nested objects are not cached, so a Workspace from the cache has them empty and the
    // caller has to load them again. In return, a changed user or zone does not live on inside a
    // workspace's cache entry.
    DescribeCommon(s, f);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};

// A member's permission in one workspace (project_setting; role from project_user).
struct WorkspaceMemberPermission {
  // Stored as the key of the row but absent from the reply keys, so a client has to know from the
  // context whose permission it sees.
  std::string id;
  int64_t operation = 0, upload_max_bps = 0, download_max_bps = 0;
  bool is_hide = false;
  int64_t role = 0;
  static constexpr const char* TableName() { return "project_setting"; }
  static const db::Fields<WorkspaceMemberPermission>& Schema();
  TARNI_JSON(s, f) {
    f("operation", s.operation);
    f("upload_max_bps", s.upload_max_bps);
    f("download_max_bps", s.download_max_bps);
    f("is_hide", s.is_hide);
    f("role", s.role);
  }
};

// Has no table name or schema, so it is not read through db::Fields as the permission is. Its
// lists are given without kOmitEmpty, so an empty list is not dropped from the reply.
struct WorkspaceMemberSetting {
  std::vector<std::string> sub_pkg_evts, pub_methods, emails;
  TARNI_JSON(s, f) {
    f("sub_pkg_evts", s.sub_pkg_evts);
    f("pub_methods", s.pub_methods);
    f("emails", s.emails);
  }
};

// One membership of a user in a workspace.
struct UserWorkspace {
  // The two ids and join_at are for the program and are not among the keys below; a reply shows
  // who and where through the nested user and workspace, as far as those are loaded.
  std::string user_id, workspace_id;
  std::optional<User> user;
  std::optional<Workspace> workspace;
  std::optional<WorkspaceMemberPermission> permission;
  std::optional<WorkspaceMemberSetting> setting;
  std::optional<TimePoint> join_at;
  TARNI_JSON(s, f) {
    f("user", s.user, json::kOmitEmpty);
    f("workspace", s.workspace, json::kOmitEmpty);
    f("permission", s.permission, json::kOmitEmpty);
    f("setting", s.setting, json::kOmitEmpty);
  }
};

// ------------------------------------------------------------------ packages, files and jobs

struct Deletion {
  // A plain number here, whereas Package::deleted_at is an optional TimePoint, so it has to be
  // converted when a Deletion is filled from a package.
  int64_t deleted_at = 0;
  std::string deleted_by, deleted_by_name;
  int64_t real_delete_expires = 0, real_delete_expires_at = 0;
  TARNI_JSON(s, f) {
    f("deleted_at", s.deleted_at);
    f("deleted_by", s.deleted_by);
    f("deleted_by_name", s.deleted_by_name);
    f("real_delete_expires", s.real_delete_expires);
    f("real_delete_expires_at", s.real_delete_expires_at);
  }
};

// Deletion shows up in two ways: is_deleted, deleted_by and deleted_at come from the row, while
// deletion is an object that other code adds. The four times of the row are not among the reply
// keys.
struct Package {
  std::string id, project_id, title;
  int64_t size = 0;
  std::string notes;
  int64_t num_files = 0, num_files_file = 0, num_files_dir = 0, num_files_dir_blank = 0, origin_size = 0, expires = 0,
          expires_after_download = 0;
  bool is_closed = false, is_broken = false, is_downloadable = false;
  std::optional<TimePoint> downloadable_at;
  bool is_deleted = false;
  std::string deleted_by;
  std::optional<Deletion> deletion;
  std::optional<TimePoint> deleted_at, create_at, update_at;

  static constexpr const char* TableName() { return "package"; }
  static const db::Fields<Package>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("project_id", s.project_id);
    f("title", s.title);
    f("size", s.size);
    f("notes", s.notes);
    f("num_files", s.num_files);
    f("num_files_file", s.num_files_file);
    f("num_files_dir", s.num_files_dir);
    f("num_files_dir_blank", s.num_files_dir_blank);
    f("origin_size", s.origin_size);
    f("expires", s.expires);
    f("expires_after_download", s.expires_after_download);
    f("is_closed", s.is_closed);
    f("is_broken", s.is_broken);
    f("is_downloadable", s.is_downloadable);
    f("is_deleted", s.is_deleted);
    f("deleted_by", s.deleted_by);
    // Has no kOmitEmpty, so the key is not dropped for a package without this object. Readers
    // should test "is_deleted" and not whether the key is there.
    f("deletion", s.deletion);
  }
};

// Two members go out under other names: project_id as "workspace_id" and path_abs as "abs_path".
// Queries need the column names, which equal the member names.
struct File {
  std::string id, name, package_id;
  int64_t size = 0;
  std::string project_id, path;
  int64_t type = 0, mode = 0;
  std::string path_abs;
  int64_t composition = 0, origin_size = 0, num_segs = 0, seg_avg_size = 0;
  std::string storage;
  int64_t storage_mode = 0, encryption_type = 0, encryption_block_size = 0;
  std::string digest_method, digest;
  std::optional<TimePoint> create_at, update_at;

  static constexpr const char* TableName() { return "file"; }
  static const db::Fields<File>& Schema();
  template <class S, class F>
  static void DescribeCommon(S& s, F& f) {
    f("id", s.id);
    f("name", s.name);
    f("package_id", s.package_id);
    f("size", s.size);
    f("workspace_id", s.project_id);
    f("path", s.path);
    f("type", s.type);
    f("mode", s.mode);
    f("abs_path", s.path_abs);
    f("composition", s.composition);
    f("origin_size", s.origin_size);
    f("num_segs", s.num_segs);
    f("seg_avg_size", s.seg_avg_size);
    f("storage", s.storage);
    f("storage_mode", s.storage_mode);
    f("encryption_type", s.encryption_type);
    f("encryption_block_size", s.encryption_block_size);
    f("digest_method", s.digest_method);
    f("digest", s.digest);
  }
  TARNI_JSON(s, f) { DescribeCommon(s, f); }
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
    // The common keys cover all stored columns except the two times, so adding those makes the
    // cached file complete. A new column has to be added to DescribeCommon as well, or it is lost
    // on the way through the cache.
    DescribeCommon(s, f);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
  }
};

// Transmission kinds of a job: 1 normal, 2 archive, 3 retrieve.
const char* TransmissionTypeName(int64_t t);

// The reply leaves out package_id, the deletion and most of the disabling data, so code that lists
// the jobs of several packages has to add the package itself.
struct PackageJob {
  std::string id, user_id, package_id;
  int64_t operation = 0, state = 0;
  bool is_read = false;
  // Typed as Rfc3339Time because the reply writes them: a job that has not finished shows
  // "0001-01-01T00:00:00Z" as its finish time, which clients have to read as no time.
  Rfc3339Time start_at, finish_at;
  int64_t finished_times = 0;
  std::optional<TimePoint> finish_all_at;
  bool is_deleted = false;
  std::optional<TimePoint> deleted_at;
  bool is_disable = false;
  std::optional<TimePoint> disable_at;
  std::string disable_by;
  std::optional<TimePoint> create_at, update_at;
  int64_t transmission_type = 0;

  static constexpr const char* TableName() { return "package_job"; }
  static const db::Fields<PackageJob>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("user_id", s.user_id);
    f("operation", s.operation);
    f("state", s.state);
    f("is_read", s.is_read);
    // The keys end in _time although the members and columns end in _at.
    f("start_time", s.start_at);
    f("finish_time", s.finish_at);
    f("finished_times", s.finished_times);
    f("is_disable", s.is_disable);
    f("transmission_type", s.transmission_type);
  }
};

// The counterpart of PackageJob for a single file. Its reply does include package_id, but has no
// start or finish time.
struct FileJob {
  std::string id, user_id, file_id;
  int64_t operation = 0;
  std::string package_id;
  int64_t state = 0, finished_size = 0;
  // Plain optional times, since they are stored but not shown; PackageJob needs Rfc3339Time for
  // the same two members because its reply writes them.
  std::optional<TimePoint> start_at, finish_at;
  std::string segs_state_bitmap, checked;
  int64_t finished_times = 0;
  std::optional<TimePoint> create_at, update_at;
  int64_t transmission_type = 0;

  static constexpr const char* TableName() { return "file_job"; }
  static const db::Fields<FileJob>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("user_id", s.user_id);
    f("file_id", s.file_id);
    f("operation", s.operation);
    f("package_id", s.package_id);
    f("state", s.state);
    f("finished_size", s.finished_size);
    f("segs_state_bitmap", s.segs_state_bitmap);
    f("checked", s.checked);
    f("finished_times", s.finished_times);
    f("transmission_type", s.transmission_type);
  }
};

// The reply view of a transfer task row is the task record itself.
using TransferTask = Task;

}  // namespace tarni::admin
