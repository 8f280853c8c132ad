/*
 * Builds the column lists that tie the records of models.h to their database tables, and turns
 * stored times into RFC 3339 text and back. Each Schema() makes its list once, in a function-local
 * static, and hands out a reference to it; a column's SQL name and type stand beside a pointer to
 * the member that holds it. The time functions are a pair: FormatRfc3339 writes a missing time as
 * a fixed text, and ParseRfc3339 turns that text into a missing time again. Both serve the JSON
 * codec of Rfc3339Time, so a change to one must be matched in the other.
 */
#include "admin_common/domain/models/models.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tarni::admin {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. C++ lets concurrent first calls build it once, and being built on use it does not
// depend on the order in which globals are set up. The other Schema() functions work the same way.
// secret_key is a column although Zone's JSON keys leave it out, so a Zone read through this list
// carries its key in memory.
const db::Fields<Zone>& Zone::Schema() {
  // With auto, f is an object of its own: even if the last Col() returned a reference into the
  // temporary chain, f would be a copy and would not dangle. The compiler checks the member
  // pointers, but the column names and types are plain text, so a misspelt one compiles.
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

// Some columns do not carry the member's name: user_id fills id and mobile_phone fills
// phone_number. Use the column names in SQL and the JSON keys of User in replies. online and
// in_blacklist have no column, so other code has to set them after the row is read.
const db::Fields<User>& User::Schema() {
  // password is in the list, so a User loaded through it holds the stored password even though
  // neither its JSON nor its cache form has one. time_zone, role and company_role are marked not
  // null with default 0, the value a fresh User starts with.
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

// overdraw_n and over_draw_n are two separate columns. The first is a DOUBLE held as text, like
// size_n; the second is held as a double. Swapping their names still compiles, so take care when
// editing either line.
const db::Fields<ServerConfig>& ServerConfig::Schema() {
  using S = ServerConfig;
  // The column hostname fills the member host_name. system_start_dt and update_at are optional
  // members, so a row without them can be told from one that holds the Unix epoch.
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

// The type is SmtpServer but the table is mail_server_config, and the column is_enable appears in
// JSON as "enable", so a search for one name misses the others.
const db::Fields<SmtpServer>& SmtpServer::Schema() {
  using S = SmtpServer;
  // Base64 turns each started group of 3 bytes into 4 characters: 45 bytes make 15 groups, hence
  // 60 characters, which fit the 64 of the password column. The member holds the encoded text, so
  // code that signs in to the mail server has to decode it first, and code that stores a password
  // has to encode it.
  static const auto f = db::Fields<S>("mail_server_config")
                            .Col("id", "INT UNSIGNED", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("is_enable", "TINYINT(1)", &S::is_enable)
                            .Col("contact_name", "VARCHAR(100)", &S::contact_name)
                            .Col("description", "VARCHAR(100)", &S::description)
                            .Col("host", "VARCHAR(45)", &S::host)
                            .Col("port", "INT", &S::port)
                            .Col("account", "VARCHAR(45)", &S::account)
                            .Col("password", "VARCHAR(64)", &S::password)  // base64 of at most 45 bytes
                            .Col("tls", "TINYINT(1)", &S::tls)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

// A detail belongs to its group through sg_id, the text identifier, and not through the numeric id
// of the group's row. sg_id and sg_detail are both marked not null, so a new detail needs both
// before it is stored.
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

// The row has two identifiers: id, the auto-increment key, and sg_id, the text that details and
// users hold. The details member has no column; it is filled from the rows of
// security_group_detail with the same sg_id.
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

// Only id is marked not null, so the other columns may be NULL. The four times are optional
// members and can show this, while a number or a text has no separate state for it. user_id may be
// 255 characters long although a User's id has at most 24, so do not assume that a task's user_id
// fits a 24-character column.
const db::Fields<Task>& Task::Schema() {
  using S = Task;
  // create_at does not carry db::kInsertOnly here, unlike the same column of Zone, User and the
  // two security group tables. Mind the difference when copying a column line from one schema to
  // another.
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

// The names of the operator, the target user and the project are stored beside their ids, so
// renaming one of them later does not by itself change an existing row. The columns limit the
// text: 500 characters for details and 2000 for data, which the writer has to respect. id and
// action are the two columns marked not null.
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

// A missing time gives the year-1 text and not an empty string, so the result can be handed back
// to ParseRfc3339 in that case too. A time of 1709280000 seconds gives "2024-03-01T08:00:00Z".
std::string FormatRfc3339(const std::optional<TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // The count is used as it is, as whole Unix seconds, which matches ParseRfc3339 building its
  // result from std::chrono::seconds. If TimePoint got a finer unit, this line would need a cast.
  std::time_t secs = static_cast<std::time_t>(t->time_since_epoch().count());
  std::tm tm{};
  // gmtime_r breaks the time down in UTC, which the literal Z of the format promises, and fills
  // the local tm. std::gmtime may use one static buffer, which other threads could overwrite
  // before strftime reads it.
  gmtime_r(&secs, &tm);
  char buf[40];
  // A four-digit year gives 20 characters and the closing zero, so 40 bytes leave room for longer
  // years as well.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads from left to right: 19 characters of date and time, an optional fraction, then a required
// Z or offset that has to end the text. out is written only on success, so the caller's old value
// survives a false.
bool ParseRfc3339(std::string_view text, std::optional<TimePoint>& out) {
  // sscanf needs a zero-terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  int y, mo, d, h, mi, sec;
  int n = 0;
  // %n stores how many characters were read and is not counted among the 6 results. Since %2d also
  // accepts a single digit, the demand for 19 is what rejects short fields: "2024-3-01T08:00:00Z"
  // fills all six numbers but stops after 18 characters.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19) return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // The digits of the fraction are skipped and not kept, because the result is built from whole
    // seconds: "08:00:00.999" is read as 08:00:00.
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  // Seconds by which the written local time is ahead of UTC; it stays 0 for the Z form.
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    // RFC 3339 allows the lower-case letter too, so both are accepted, while FormatRfc3339 writes
    // the capital.
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // This branch is entered only when exactly six characters are left, so s[pos + 3] and both
    // numbers lie inside the string. The size is tested first in the condition for that reason.
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return false;
    // For "-05:30" the parts give 5 * 3600 + 30 * 60 = 19800, and the sign turns this into -19800.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    // Moves past the offset, so that the check for leftover text below works for both forms.
    pos += 6;
  } else {
    // A text without a zone is refused, since the moment it names in UTC would be unknown.
    return false;
  }
  // Characters after the Z make pos differ from the size and fail here. Second 60 is let through
  // for leap seconds; timegm carries it over, so 23:59:60 becomes 00:00:00 of the next day.
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  // Recognises the text that FormatRfc3339 writes for a missing time, so writing and reading back
  // yields an empty optional and not a date in year 1. With an offset other than zero the text
  // names another moment and takes the ordinary path.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && offset == 0) {
    out.reset();  // the zero time
    return true;
  }
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC whatever the time zone of the process, which mktime would not.
  // The offset is then subtracted: "2024-03-01T08:00:00+02:00" gives 1709280000 - 7200 =
  // 1709272800, which is 06:00:00 in UTC.
  out = TimePoint(std::chrono::seconds(static_cast<long long>(timegm(&tm)) - offset));
  return true;
}

// The results are string literals, so the pointer stays valid and must not be freed. 0, the value
// a new PackageJob or FileJob starts with, falls through to "N/A".
const char* TransmissionTypeName(int64_t t) {
  switch (t) {
    case 1: return "Normal";
    case 2: return "Archive";
    case 3: return "Retrieve";
    default: return "N/A";
  }
}

// The three times are Rfc3339Time members, so they pass through the FieldCodec of that type, and a
// company without an expiry has an empty expired_at. stat has no column and stays empty after a
// plain read. The three quotas are marked not null with default 0, the same as the members'
// initial values.
const db::Fields<Company>& Company::Schema() {
  using S = Company;
  static const auto f = db::Fields<S>("company")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("name", "VARCHAR(255)", &S::name)
                            .Col("short_name", "VARCHAR(255)", &S::short_name)
                            .Col("pic_url", "VARCHAR(255)", &S::pic_url)
                            .Col("token_api", "VARCHAR(1024)", &S::token_api)
                            .Col("description", "VARCHAR(255)", &S::description)
                            .Col("storage_quota", "BIGINT", &S::storage_quota, db::kNotNull, db::Default(0))
                            .Col("archive_storage_quota", "BIGINT", &S::archive_storage_quota, db::kNotNull, db::Default(0))
                            .Col("account_quota", "INT", &S::account_quota, db::kNotNull, db::Default(0))
                            .Col("expired_at", "DATETIME", &S::expired_at)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

// No column is marked as primary key: a row is a link, told apart by company and zone together.
// Code that looks for a schema's primary key has nothing to work with here.
const db::Fields<CompanyZone>& CompanyZone::Schema() {
  using S = CompanyZone;
  static const auto f = db::Fields<S>("company_zone")
                            .Col("company_id", "VARCHAR(24)", &S::company_id, db::kNotNull)
                            .Col("zone_id", "VARCHAR(24)", &S::zone_id, db::kNotNull)
                            .Col("create_at", "DATETIME", &S::create_at);
  return f;
}

// The key is the auto-increment id and not user_id, so this list does not by itself rule out two
// rows for one user. A lookup by user has to use user_id.
const db::Fields<Blacklist>& Blacklist::Schema() {
  using S = Blacklist;
  static const auto f = db::Fields<S>("yw_black_list")
                            .Col("id", "BIGINT", &S::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("user_id", "VARCHAR(24)", &S::user_id, db::kNotNull)
                            .Col("operate_at", "DATETIME", &S::operate_at)
                            .Col("operate_id", "VARCHAR(24)", &S::operate_id);
  return f;
}

// Workspaces are stored in the table project, which is why other tables refer to them by
// project_id. The column creater holds the user's id and fills creater_id; the member named
// creater is a whole User and has no column, just like stat and zone.
const db::Fields<Workspace>& Workspace::Schema() {
  using S = Workspace;
  // allow_pkg_level_expiration is an INT column held in a bool, so it is a yes or no for the
  // program whatever the column's range.
  static const auto f = db::Fields<S>("project")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("name", "VARCHAR(255)", &S::name)
                            .Col("description", "VARCHAR(100)", &S::description)
                            .Col("creater", "VARCHAR(24)", &S::creater_id)
                            .Col("creater_name", "VARCHAR(45)", &S::creater_name)
                            .Col("zone_id", "VARCHAR(24)", &S::zone_id)
                            .Col("company_id", "VARCHAR(24)", &S::company_id)
                            .Col("pkg_expire", "INT", &S::pkg_expire)
                            .Col("pkg_expire_after_download", "INT", &S::pkg_expire_after_download)
                            .Col("allow_pkg_level_expiration", "INT", &S::allow_pkg_level_expiration)
                            .Col("max_seg_num", "INT", &S::max_seg_num)
                            .Col("min_seg_size", "BIGINT", &S::min_seg_size)
                            .Col("max_seg_size", "BIGINT", &S::max_seg_size)
                            .Col("max_upload_bandwidth", "BIGINT", &S::max_upload_bandwidth)
                            .Col("max_download_bandwidth", "BIGINT", &S::max_download_bandwidth)
                            .Col("save_mode", "INT", &S::save_mode)
                            .Col("pic_url", "VARCHAR(255)", &S::pic_url)
                            .Col("storage_quota", "BIGINT", &S::storage_quota)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

// role is missing from this list because it comes from another table; a permission read through
// the list alone keeps role 0 until it is filled in. The table is project_setting, and its INT
// column is_hide is held in a bool.
const db::Fields<WorkspaceMemberPermission>& WorkspaceMemberPermission::Schema() {
  using S = WorkspaceMemberPermission;
  static const auto f = db::Fields<S>("project_setting")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("operation", "INT", &S::operation)
                            .Col("upload_max_bps", "BIGINT", &S::upload_max_bps)
                            .Col("download_max_bps", "BIGINT", &S::download_max_bps)
                            .Col("is_hide", "INT", &S::is_hide);
  return f;
}

// is_deleted is a column, so a package marked as deleted can still have its row, and a query for
// live packages has to test it. The nested deletion object has no column and is put together from
// other data.
const db::Fields<Package>& Package::Schema() {
  using S = Package;
  // expires and expires_after_download are BIGINT numbers and not DATETIME values; the moments in
  // this table are the columns whose names end in _at, and they are held as optional times.
  static const auto f = db::Fields<S>("package")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("project_id", "VARCHAR(24)", &S::project_id)
                            .Col("title", "VARCHAR(255)", &S::title, db::kNotNull)
                            .Col("notes", "VARCHAR(255)", &S::notes)
                            .Col("num_files", "INT", &S::num_files)
                            .Col("num_files_file", "INT", &S::num_files_file)
                            .Col("num_files_dir", "INT", &S::num_files_dir)
                            .Col("num_files_dir_blank", "INT", &S::num_files_dir_blank)
                            .Col("size", "BIGINT", &S::size)
                            .Col("origin_size", "BIGINT", &S::origin_size)
                            .Col("expires", "BIGINT", &S::expires)
                            .Col("expires_after_download", "BIGINT", &S::expires_after_download)
                            .Col("is_closed", "TINYINT(1)", &S::is_closed)
                            .Col("is_broken", "TINYINT(1)", &S::is_broken)
                            .Col("is_deleted", "TINYINT(1)", &S::is_deleted)
                            .Col("is_downloadable", "TINYINT(1)", &S::is_downloadable)
                            .Col("downloadable_at", "DATETIME", &S::downloadable_at)
                            .Col("deleted_by", "VARCHAR(255)", &S::deleted_by)
                            .Col("deleted_at", "DATETIME", &S::deleted_at)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

// path and path_abs are TEXT and so are not held to the 255 characters of name. type, both sizes,
// num_segs and seg_avg_size are marked not null, so a plain 0 is stored where nothing is known, as
// the members start at 0.
const db::Fields<File>& File::Schema() {
  using S = File;
  static const auto f = db::Fields<S>("file")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("package_id", "VARCHAR(24)", &S::package_id)
                            .Col("project_id", "VARCHAR(24)", &S::project_id)
                            .Col("name", "VARCHAR(255)", &S::name, db::kNotNull)
                            .Col("path", "TEXT", &S::path, db::kNotNull)
                            .Col("type", "INT", &S::type, db::kNotNull)
                            .Col("size", "BIGINT", &S::size, db::kNotNull)
                            .Col("mode", "INT", &S::mode)
                            .Col("path_abs", "TEXT", &S::path_abs)
                            .Col("composition", "INT", &S::composition)
                            .Col("origin_size", "BIGINT", &S::origin_size, db::kNotNull)
                            .Col("num_segs", "INT", &S::num_segs, db::kNotNull)
                            .Col("seg_avg_size", "BIGINT", &S::seg_avg_size, db::kNotNull)
                            .Col("storage", "VARCHAR(255)", &S::storage)
                            .Col("storage_mode", "INT", &S::storage_mode)
                            .Col("encryption_type", "INT", &S::encryption_type)
                            // The transfer service's table spells this column in full.
                            .Col("encryption_block_size", "INT", &S::encryption_block_size)
                            .Col("digest_method", "VARCHAR(32)", &S::digest_method)
                            .Col("digest", "VARCHAR(255)", &S::digest)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at);
  return f;
}

// start_at and finish_at are Rfc3339Time members because the reply shows them as text; the
// remaining times are optional TimePoints. Both kinds keep a NULL column apart from a real time. A
// job has to name its package, its user and its operation, the columns marked not null besides id.
const db::Fields<PackageJob>& PackageJob::Schema() {
  using S = PackageJob;
  static const auto f = db::Fields<S>("package_job")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("package_id", "VARCHAR(24)", &S::package_id, db::kNotNull)
                            .Col("operation", "INT", &S::operation, db::kNotNull)
                            .Col("user_id", "VARCHAR(24)", &S::user_id, db::kNotNull)
                            .Col("state", "INT", &S::state)
                            .Col("is_read", "TINYINT(1)", &S::is_read)
                            .Col("start_at", "DATETIME", &S::start_at)
                            .Col("finish_at", "DATETIME", &S::finish_at)
                            .Col("finished_times", "INT", &S::finished_times)
                            .Col("finish_all_at", "DATETIME", &S::finish_all_at)
                            .Col("is_deleted", "TINYINT(1)", &S::is_deleted)
                            .Col("deleted_at", "DATETIME", &S::deleted_at)
                            .Col("is_disable", "TINYINT(1)", &S::is_disable)
                            .Col("disable_by", "VARCHAR(24)", &S::disable_by)
                            .Col("disable_at", "DATETIME", &S::disable_at)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at)
                            .Col("transmission_type", "TINYINT", &S::transmission_type);
  return f;
}

// package_id may be NULL here, while file_id, user_id and operation are marked not null;
// PackageJob demands its package_id instead. segs_state_bitmap is TEXT, so its length is not tied
// to a short VARCHAR limit.
const db::Fields<FileJob>& FileJob::Schema() {
  using S = FileJob;
  static const auto f = db::Fields<S>("file_job")
                            .Col("id", "VARCHAR(24)", &S::id, db::kNotNull | db::kPrimaryKey)
                            .Col("file_id", "VARCHAR(24)", &S::file_id, db::kNotNull)
                            .Col("operation", "INT", &S::operation, db::kNotNull)
                            .Col("user_id", "VARCHAR(24)", &S::user_id, db::kNotNull)
                            .Col("package_id", "VARCHAR(24)", &S::package_id)
                            .Col("start_at", "DATETIME", &S::start_at)
                            .Col("finish_at", "DATETIME", &S::finish_at)
                            .Col("finished_size", "BIGINT", &S::finished_size)
                            .Col("state", "INT", &S::state)
                            .Col("segs_state_bitmap", "TEXT", &S::segs_state_bitmap)
                            .Col("checked", "INT", &S::checked)
                            .Col("finished_times", "INT", &S::finished_times)
                            .Col("create_at", "DATETIME", &S::create_at)
                            .Col("update_at", "DATETIME", &S::update_at)
                            .Col("transmission_type", "TINYINT", &S::transmission_type);
  return f;
}

}  // namespace tarni::admin
