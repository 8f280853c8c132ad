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

namespace tarni::utils::json {
// A date-time as whole Unix seconds (the cache form only; reply forms never
// write stored times directly).
template <>
struct Codec<utils::db::TimePoint> {
  static void Write(std::string& out, const utils::db::TimePoint& v) {
    out += std::to_string(v.time_since_epoch().count());
  }
  static std::string Read(const Value& j, utils::db::TimePoint& v) {
    if (!j.is_number_integer()) return detail::Mismatch(j, "Unix seconds");
    v = utils::db::TimePoint(std::chrono::seconds(j.get<int64_t>()));
    return "";
  }
  static bool Empty(const utils::db::TimePoint& v) { return v.time_since_epoch().count() == 0; }
};
}  // namespace tarni::utils::json

namespace tarni::admin {

namespace db = utils::db;
namespace json = utils::json;
using db::TimePoint;

// The cache form of a record R: R::DescribeCache lists every field kept.
template <class R>
struct CacheForm {
  R value;
  TARNI_JSON(s, f) { R::DescribeCache(s.value, f); }
};

// ------------------------------------------------------------------ zones

struct Zone {
  std::string id, name, host, description, secret_key;
  int64_t type = 0;
  TimePoint create_at{}, update_at{};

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
  int64_t online = 0;
  bool in_blacklist = false;

  static constexpr const char* TableName() { return "user"; }
  static const db::Fields<User>& Schema();
  TARNI_JSON(s, f) {
    f("id", s.id);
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
};

// ------------------------------------------------------------------ server configuration

struct ServerConfig {
  int64_t id = 0;
  std::string version;
  int64_t compatibility_s = 0, compatibility_e = 0, max_available_traffic = 0;
  std::string tarni_manager_code;
  int64_t max_upload_bps = 0, max_download_bps = 0, project_max_segs_num = 0, project_min_seg_size = 0,
          project_max_seg_size = 0, calcu_traffic_interval = 0, package_expire = 0, package_delete_expire = 0;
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
    f("version", s.version);
    f("compatibility_s", s.compatibility_s);
    f("compatibility_e", s.compatibility_e);
    f("max_available_traffic", s.max_available_traffic);
    f("tarni_manager_code", s.tarni_manager_code);
    f("max_upload_bps", s.max_upload_bps);
    f("max_download_bps", s.max_download_bps);
    f("project_max_segs_num", s.project_max_segs_num);
    f("project_min_seg_size", s.project_min_seg_size);
    f("project_max_seg_size", s.project_max_seg_size);
    f("calcu_traffic_interval", s.calcu_traffic_interval);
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
    f("password", s.password);
    f("tls", s.tls);
  }
  // The cached copy never holds the password: edits read the row itself.
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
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
    f("id", s.id);
    f("sg_detail", s.sg_detail);
    f("type", s.type);
    f("description", s.description);
  }
};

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
    f("details", s.details, json::kOmitEmpty);
  }
  // The group without its details (details are always read from the database).
  template <class S, class F>
  static void DescribeCache(S& s, F& f) {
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

// The repository view of one transfer task (no JSON form).
struct Task {
  std::string id, user_id, package_id, file_id, project_id, zone_id;
  int64_t operation = 0, state = 0, allocated_bitrate = 0, max_bitrate = 0, min_bitrate = 0, avg_bitrate = 0;
  std::string peer_ip;
  int64_t total_traffic = 0, total_bytes = 0, ubex_backend = 0;
  std::optional<TimePoint> start_at, finish_at, create_at, update_at;

  static constexpr const char* TableName() { return "task"; }
  static const db::Fields<Task>& Schema();
};

struct OperationLog {
  std::string id, operator_id, operator_name, to_user_id, to_user_name;
  int64_t action = 0;
  std::string details, project_id, project_name;
  std::optional<TimePoint> operation_at;
  std::string ip, data, company_id;

  static constexpr const char* TableName() { return "log_op"; }
  static const db::Fields<OperationLog>& Schema();
  TARNI_JSON(s, f) {
    f("operator_id", s.operator_id);
    f("operator_name", s.operator_name);
    f("to_user_id", s.to_user_id);
    f("to_user_name", s.to_user_name);
    f("action", s.action);
    f("details", s.details);
    f("workspace_id", s.project_id);
    f("workspace_name", s.project_name);
    f("ip", s.ip);
    f("data", s.data);
    f("company_id", s.company_id);
  }
};

}  // namespace tarni::admin
