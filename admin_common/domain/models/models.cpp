#include "admin_common/domain/models/models.h"

namespace tarni::admin {

const db::Fields<Zone>& Zone::Schema() {
  static const auto f = db::Fields<Zone>("zone")
                            .Col("id", "VARCHAR(24)", &Zone::id, db::kNotNull | db::kPrimaryKey)
                            .Col("name", "VARCHAR(50)", &Zone::name)
                            .Col("host", "VARCHAR(255)", &Zone::host)
                            .Col("description", "VARCHAR(100)", &Zone::description)
                            .Col("secret_key", "VARCHAR(255)", &Zone::secret_key)
                            .Col("type", "INT", &Zone::type, db::kNotNull, db::Default(0))
                            .Col("create_at", "DATETIME", &Zone::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &Zone::update_at);
  return f;
}

const db::Fields<User>& User::Schema() {
  static const auto f = db::Fields<User>("user")
                            .Col("user_id", "VARCHAR(24)", &User::id, db::kNotNull | db::kPrimaryKey)
                            .Col("user_name", "VARCHAR(50)", &User::user_name)
                            .Col("product_code", "VARCHAR(45)", &User::product_code)
                            .Col("language", "VARCHAR(10)", &User::language)
                            .Col("time_zone", "INT", &User::time_zone, db::kNotNull, db::Default(0))
                            .Col("email", "VARCHAR(50)", &User::email)
                            .Col("mobile_phone", "VARCHAR(45)", &User::phone_number)
                            .Col("pic_url", "VARCHAR(100)", &User::pic_url)
                            .Col("account", "VARCHAR(45)", &User::account)
                            .Col("role", "INT", &User::role, db::kNotNull, db::Default(0))
                            .Col("company_role", "INT", &User::company_role, db::kNotNull, db::Default(0))
                            .Col("sg_id", "VARCHAR(45)", &User::sg_id)
                            .Col("password", "VARCHAR(45)", &User::password, db::kNotNull)
                            .Col("company_id", "VARCHAR(24)", &User::company_id)
                            .Col("company", "VARCHAR(45)", &User::company)
                            .Col("create_at", "DATETIME", &User::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &User::update_at);
  return f;
}

const db::Fields<ServerConfig>& ServerConfig::Schema() {
  using S = ServerConfig;
  static const auto f = db::Fields<S>("server_config")
                            .Col("id", "INT", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("version", "VARCHAR(45)", &S::version)
                            .Col("compatibility_s", "INT", &S::compatibility_s)
                            .Col("compatibility_e", "INT", &S::compatibility_e)
                            .Col("max_available_traffic", "BIGINT", &S::max_available_traffic)
                            .Col("tarni_manager_code", "VARCHAR(255)", &S::tarni_manager_code)
                            .Col("max_upload_bps", "BIGINT", &S::max_upload_bps)
                            .Col("max_download_bps", "BIGINT", &S::max_download_bps)
                            .Col("project_max_segs_num", "INT", &S::project_max_segs_num)
                            .Col("project_min_seg_size", "BIGINT", &S::project_min_seg_size)
                            .Col("project_max_seg_size", "BIGINT", &S::project_max_seg_size)
                            .Col("calcu_traffic_interval", "INT", &S::calcu_traffic_interval)
                            .Col("package_expire", "BIGINT", &S::package_expire)
                            .Col("package_delete_expire", "BIGINT", &S::package_delete_expire)
                            .Col("system_start_dt", "DATETIME", &S::system_start_dt)
                            .Col("overdraw_n", "DOUBLE", &S::overdraw_n)
                            .Col("size_n", "DOUBLE", &S::size_n)
                            .Col("security_group", "INT", &S::security_group)
                            .Col("server_name", "VARCHAR(255)", &S::server_name)
                            .Col("server_type", "VARCHAR(255)", &S::server_type)
                            .Col("update_at", "DATETIME", &S::update_at)
                            .Col("hostname", "VARCHAR(255)", &S::host_name)
                            .Col("over_draw_n", "DOUBLE", &S::over_draw_n)
                            .Col("system_id", "VARCHAR(64)", &S::system_id);
  return f;
}

const db::Fields<SmtpServer>& SmtpServer::Schema() {
  using S = SmtpServer;
  static const auto f = db::Fields<S>("mail_server_config")
                            .Col("id", "INT UNSIGNED", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("is_enable", "TINYINT(1)", &S::is_enable)
                            .Col("contact_name", "VARCHAR(100)", &S::contact_name)
                            .Col("description", "VARCHAR(100)", &S::description)
                            .Col("host", "VARCHAR(45)", &S::host)
                            .Col("port", "INT", &S::port)
                            .Col("account", "VARCHAR(45)", &S::account)
                            .Col("password", "VARCHAR(45)", &S::password)
                            .Col("tls", "TINYINT(1)", &S::tls)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

const db::Fields<SecurityGroupDetail>& SecurityGroupDetail::Schema() {
  using S = SecurityGroupDetail;
  static const auto f = db::Fields<S>("security_group_detail")
                            .Col("id", "INT", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("sg_id", "VARCHAR(45)", &S::sg_id, db::kNotNull)
                            .Col("sg_detail", "VARCHAR(200)", &S::sg_detail, db::kNotNull)
                            .Col("type", "INT", &S::type)
                            .Col("description", "VARCHAR(200)", &S::description)
                            .Col("create_at", "DATETIME", &S::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

const db::Fields<SecurityGroup>& SecurityGroup::Schema() {
  using S = SecurityGroup;
  static const auto f = db::Fields<S>("security_group")
                            .Col("id", "INT", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("sg_id", "VARCHAR(45)", &S::sg_id, db::kNotNull)
                            .Col("name", "VARCHAR(100)", &S::name)
                            .Col("description", "VARCHAR(200)", &S::description)
                            .Col("company_id", "VARCHAR(24)", &S::company_id)
                            .Col("create_at", "DATETIME", &S::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

const db::Fields<Task>& Task::Schema() {
  using S = Task;
  static const auto f = db::Fields<S>("task")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("user_id", "VARCHAR(255)", &S::user_id)
                            .Col("file_id", "VARCHAR(24)", &S::file_id)
                            .Col("package_id", "VARCHAR(24)", &S::package_id)
                            .Col("project_id", "VARCHAR(24)", &S::project_id)
                            .Col("zone_id", "VARCHAR(24)", &S::zone_id)
                            .Col("operation", "INT", &S::operation)
                            .Col("ubex_backend", "INT", &S::ubex_backend)
                            .Col("state", "INT", &S::state)
                            .Col("peer_ip", "VARCHAR(32)", &S::peer_ip)
                            .Col("allocated_bitrate", "BIGINT", &S::allocated_bitrate)
                            .Col("avg_bitrate", "BIGINT", &S::avg_bitrate)
                            .Col("min_bitrate", "BIGINT", &S::min_bitrate)
                            .Col("max_bitrate", "BIGINT", &S::max_bitrate)
                            .Col("total_traffic", "BIGINT", &S::total_traffic)
                            .Col("total_bytes", "BIGINT", &S::total_bytes)
                            .Col("start_at", "DATETIME", &S::start_at)
                            .Col("finish_at", "DATETIME", &S::finish_at)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

const db::Fields<OperationLog>& OperationLog::Schema() {
  using S = OperationLog;
  static const auto f = db::Fields<S>("log_op")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("operator_id", "VARCHAR(255)", &S::operator_id)
                            .Col("operator_name", "VARCHAR(50)", &S::operator_name)
                            .Col("to_user_id", "VARCHAR(24)", &S::to_user_id)
                            .Col("to_user_name", "VARCHAR(50)", &S::to_user_name)
                            .Col("action", "INT", &S::action, db::kNotNull)
                            .Col("project_id", "VARCHAR(24)", &S::project_id)
                            .Col("project_name", "VARCHAR(255)", &S::project_name)
                            .Col("operation_at", "DATETIME", &S::operation_at)
                            .Col("ip", "VARCHAR(45)", &S::ip)
                            .Col("details", "VARCHAR(500)", &S::details)
                            .Col("data", "VARCHAR(2000)", &S::data)
                            .Col("company_id", "VARCHAR(24)", &S::company_id);
  return f;
}

}  // namespace tarni::admin
