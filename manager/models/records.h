/*
 * Declares the plain value structs that the manager's routes, store and caches pass around, and
 * gives those that travel as JSON a TARNI_JSON block binding each wire key to its member. Renaming
 * a member leaves the wire alone, while changing a quoted key changes what peers and stored values
 * see. Some blocks leave part of the keys to Describe helpers of wire/manager, so a member without
 * a line of its own is bound there or not at all. Optional members tell a value that was not given
 * from zero or empty text; plain members cannot.
 */
#pragma once
// The manager's records: what travels in its JSON bodies and Redis values
// (those of routes between programs are declared in wire/manager and named
// here). Keys are written in the order listed; decoding matches keys without
// regard to case and ignores unknown ones (utils/utils/json). Some keys are
// spelled as peers and stored values expect them: "passowrd" (UserInfoA),
// "ticked_id" (UserQuotaDetail), "Host" (ZoneA, Zone), "Description"
// (Company), "Name"/"Email" (AdminUser), "ProjectLogData" (ProjectLogOPs),
// "over_draw_n" in ServerConfig but "overdraw_n" in UpdateServerConfigReq.
// Integers are signed 64-bit, times Unix seconds, except the CreateAt,
// UpdateAt, CalculateDt, StartAt and EndAt texts (UTC date-time as stored).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/json/json.h"
#include "wire/manager/events.h"
#include "wire/manager/records.h"
#include "wire/transfer/records.h"

namespace tarni::manager {

namespace json = utils::json;

// The records of routes between the manager and the consoles, the
// transfer service or the notification service are declared once, in
// wire/manager; the packages of package events are the transfer service's.
using wire::manager::MailNotifyReq;
using wire::manager::PkgEventsNofityReq;
using wire::manager::PkgEventsReq;
using wire::manager::UpdateServerConfigReq;
using wire::manager::UserInfoA;
using wire::manager::UserInfoPub;
using wire::manager::UserStatus;
using wire::manager::ZoneA;
using EvTypeContent = wire::manager::PackageEventContent;
using transfer::msg::DeleteReason;
using transfer::msg::Package;
using transfer::msg::PackageExpiration;
using transfer::msg::TransferError;
using TransferState = transfer::msg::PackageState;

// ---- users ----

struct UserInfo {
  // The short form of a user, shared by Project (creater, admin_list) and CreateGroupReq, so a key
  // added here appears in all of those bodies.
  std::string id, name;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
  }
};

// The full user row. `password` holds the stored digest only where the
// sign-in check needs it; every other read leaves it empty.
struct UserInfoEx {
  // UserFromRow fills these from a text row by column name. A column that was not selected leaves
  // its member at the default, so a zero role can also mean "not read"; is_black_user is not
  // filled there and has to be set separately.
  std::string id, name, language, password;
  int64_t time_zone = 0;
  std::string email, mobile_phone, company, company_id, product_code, pic_url, create_at;
  int64_t is_complete = 0;
  std::string account;
  int64_t role = 0, company_role = 0;
  std::string sg_id;
  int64_t is_black_user = 0;
  // The key list lives in the shared helper, so a member added to this struct does not travel
  // until it is bound there or here.
  TARNI_JSON(s, f) { wire::manager::DescribeUserRow<true>(s, f); }
};

// Writes user_id and user_name where UserInfo writes id and name. Unknown keys are ignored, so a
// UserInfo body decoded into this type gives empty texts instead of an error.
struct UserInfoB {
  std::string user_id, user_name, email;
  int64_t is_complete = 0;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("user_name", s.user_name);
    f("email", s.email);
    f("is_complete", s.is_complete);
  }
};

// Decoding takes "name" as well as "Name", but encoding writes the capitals, which matters to a
// peer that compares keys exactly.
struct AdminUser {
  std::string name, email;
  TARNI_JSON(s, f) {
    f("Name", s.name);
    f("Email", s.email);
  }
};

// All members are plain texts, so a key left out and a key sent empty look the same to the sign-in
// code.
struct LoginReq {
  std::string account, email, password, os_type, os_detail, captcha_id, input_value, device_uuid;
  TARNI_JSON(s, f) {
    f("account", s.account);
    f("email", s.email);
    f("password", s.password);
    f("os_type", s.os_type);
    f("os_detail", s.os_detail);
    f("captcha_id", s.captcha_id);
    f("input_value", s.input_value);
    f("device_uuid", s.device_uuid);
  }
};

// `password` is the clear password of the new account: stored only as its
// digest, never logged.
struct NewUserReq {
  // role and company_role are plain here, so a body without them means 0; UpdateUserReq makes them
  // optional because there "not given" must differ from 0.
  std::string account, password, user_name, product_code, email, company, company_id, mobile_phone;
  int64_t role = 0, company_role = 0;
  std::string sg_id;
  TARNI_JSON(s, f) {
    f("account", s.account);
    f("password", s.password);
    f("user_name", s.user_name);
    f("product_code", s.product_code);
    f("email", s.email);
    f("company", s.company);
    f("company_id", s.company_id);
    f("mobile_phone", s.mobile_phone);
    f("role", s.role);
    f("company_role", s.company_role);
    f("sg_id", s.sg_id);
  }
};

// Changes only the fields that are given.
struct UpdateUserReq {
  // user_id picks the account and is plain: a body without it decodes to an empty id, which must
  // be checked before use. As an example, {"user_id":"u1","role":0} holds a role of 0 to be
  // stored, while company_role stays unset and is left alone.
  std::string user_id;
  std::optional<std::string> account, password, user_name, product_code, email, company, company_id, mobile_phone;
  std::optional<int64_t> role, company_role;
  std::optional<std::string> sg_id;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("account", s.account);
    f("password", s.password);
    f("user_name", s.user_name);
    f("product_code", s.product_code);
    f("email", s.email);
    f("company", s.company);
    f("company_id", s.company_id);
    f("mobile_phone", s.mobile_phone);
    f("role", s.role);
    f("company_role", s.company_role);
    f("sg_id", s.sg_id);
  }
};

// Carries no user id, so whose profile changes has to come from outside the body. Empty text that
// was given is a value and differs from a member left unset.
struct UserReq {
  std::optional<std::string> user_name, mobile_phone, company, pic_url;
  TARNI_JSON(s, f) {
    f("user_name", s.user_name, json::kOmitEmpty);
    f("mobile_phone", s.mobile_phone, json::kOmitEmpty);
    f("company", s.company, json::kOmitEmpty);
    f("pic_url", s.pic_url, json::kOmitEmpty);
  }
};

// Both members are plain, unlike those of UserReq: a body with the language alone reads as
// time_zone 0, so senders need to give the two together.
struct UpdateLanguageTimeZoneReq {
  std::string language;
  int64_t time_zone = 0;
  TARNI_JSON(s, f) {
    f("language", s.language);
    f("time_zone", s.time_zone);
  }
};

// ---- client-application binding ----

struct ActiveAppReq {
  std::string os_type, os_detail, app_version, app_id, app_key, device_uuid, user_id, token;
  int64_t compatibility = 0, is_force = 0;
  TARNI_JSON(s, f) {
    f("os_type", s.os_type);
    f("os_detail", s.os_detail);
    f("app_version", s.app_version);
    f("app_id", s.app_id);
    f("app_key", s.app_key);
    f("device_uuid", s.device_uuid);
    f("user_id", s.user_id);
    f("token", s.token);
    f("compatibility", s.compatibility);
    // Left out at 0; a reader that finds no such key keeps the default 0.
    f("is_force", s.is_force, json::kOmitEmpty);
  }
};

// The request inside has a user_id and a token of its own, so code must choose on purpose between
// the inner and the outer pair. req may be null and has to be tested before it is read.
struct ActiveApp {
  std::optional<ActiveAppReq> req;
  std::string user_id, token;
  TARNI_JSON(s, f) {
    f("req", s.req);
    f("user_id", s.user_id);
    f("token", s.token);
  }
};

// ---- server configuration ----

struct ServerConfig {
  std::string version;
  int64_t compatibility_s = 0, compatibility_e = 0, max_available_traffic = 0;
  std::string tarni_manager_code;
  int64_t max_upload_bps = 0, max_download_bps = 0, project_max_segs_num = 0, project_min_seg_size = 0,
          project_max_seg_size = 0, calcu_traffic_interval = 0, package_delete_expire = 0, package_expire = 0;
  std::string system_start_dt;
  // Doubles among integer settings, so fractions survive the round trip.
  double over_draw_n = 0, size_n = 0;
  int64_t security_group = 0;
  std::string server_name, server_type, host_name;
  TARNI_JSON(s, f) {
    // The members declared before package_delete_expire have no line in this block; those that
    // travel are bound by this helper, ahead of the keys below.
    wire::manager::DescribeServerLimits(s, f);
    f("package_delete_expire", s.package_delete_expire);
    f("package_expire", s.package_expire);
    f("system_start_dt", s.system_start_dt);
    f("over_draw_n", s.over_draw_n);
    f("size_n", s.size_n);
    f("security_group", s.security_group);
    f("server_name", s.server_name);
    f("server_type", s.server_type);
    // The key has no underscore although the member has one. Decoding ignores case, not
    // underscores, so "host_name" would be skipped as unknown.
    f("hostname", s.host_name);
  }
};

// Has room for two texts only, so a body built from it cannot carry the limits, the host name or
// tarni_manager_code of ServerConfig.
struct ServerInfo {
  std::string version, server_name;
  TARNI_JSON(s, f) {
    f("version", s.version);
    f("server_name", s.server_name);
  }
};

// ---- activity log ----

struct LogOp {
  // Rows are queued and written behind the request (see the Store constructor), so a row must hold
  // all its data by value when it is queued.
  std::string operator_id, operator_name, to_user_id, to_user_name;
  int64_t action = 0;
  std::string details, project_id, project_name;
  int64_t operation_at = 0;
  std::string ip, data, company_id;
  TARNI_JSON(s, f) {
    // The members up to details are left to this helper; the workspace, time, address and company
    // keys follow it.
    wire::manager::DescribeLogEntry(s, f);
    f("project_id", s.project_id);
    f("project_name", s.project_name);
    f("operation_at", s.operation_at);
    f("ip", s.ip);
    f("data", s.data);
    f("company_id", s.company_id);
  }
};

// The rows sit under a key of an object, not in a bare array, so a reader must look up
// ProjectLogData first.
struct ProjectLogOPs {
  std::vector<LogOp> project_log_data;
  TARNI_JSON(s, f) { f("ProjectLogData", s.project_log_data); }
};

// Action codes of the activity log (the transfer service writes 3, 4, 23, 24).
enum LogAction : int64_t {
  // The numbers end up in log rows, so an existing one must keep its meaning. 5, 6 and 13 have no
  // name here; a new action needs a number that neither this program nor the transfer service
  // writes.
  kActionLogin = 1,
  kActionLogout = 2,
  kActionPackageCreated = 3,
  kActionPackageDeleted = 4,
  kActionProjectCreated = 7,
  kActionProjectDeleted = 8,
  kActionAppActivated = 9,
  kActionProjectUpdated = 10,
  kActionProjectMembers = 11,
  kActionMemberPermissions = 12,
  kActionDefaultRecipients = 14,
  kActionMemberLeft = 15,
  kActionGroupCreated = 16,
  kActionGroupRenamed = 17,
  kActionGroupMembers = 18,
  kActionGroupDeleted = 19,
  kActionUserInvited = 20,
  kActionInviteAccepted = 21,
  kActionUserKicked = 22,
  kActionPackageExpired = 23,
  kActionPackageExpiredAfterDownload = 24,
  kActionAdminAddedUser = 25,
};

// ---- zones ----

struct Zone {
  // Has no secret_key member, so the list in GetZonesRsp cannot give out the key that
  // CreateZonePrivateReq takes.
  std::string id, name, host, description;
  int64_t type = 0;
  TARNI_JSON(s, f) { wire::manager::DescribeZoneRow<false>(s, f); }
};

struct GetZonesRsp {
  std::vector<Zone> zone_list;
  TARNI_JSON(s, f) { f("zone_list", s.zone_list); }
};

// zone_id comes from the caller; keys::IsObjectId is the check for zone ids, 24 lower-case
// hexadecimal digits. secret_key must stay out of traces, for which TraceSql takes the positions
// to mask.
struct CreateZonePrivateReq {
  std::string name, zone_id, host, description, secret_key;
  int64_t zone_type = 0;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("zone_id", s.zone_id);
    f("host", s.host);
    f("description", s.description);
    f("secret_key", s.secret_key);
    f("zone_type", s.zone_type);
  }
};

// Only zone_id is needed. A zone can be renamed without sending its secret_key again, and a
// zone_type of 0 that was given still counts as a change.
struct SetZonePrivateReq {
  std::string zone_id;
  std::optional<std::string> name, host, description, secret_key;
  std::optional<int64_t> zone_type;
  TARNI_JSON(s, f) {
    f("zone_id", s.zone_id);
    f("name", s.name, json::kOmitEmpty);
    f("host", s.host, json::kOmitEmpty);
    f("description", s.description, json::kOmitEmpty);
    f("secret_key", s.secret_key, json::kOmitEmpty);
    f("zone_type", s.zone_type, json::kOmitEmpty);
  }
};

// ---- traffic quota (bytes) ----

struct UserQuotaDetail {
  // The period is held twice, as UTC text and as Unix seconds. Set both together, or readers of
  // the two forms will disagree.
  std::string ticket_id;
  int64_t traffic = 0, traffic_all = 0;
  std::string start_at, end_at;
  int64_t start_at_stamp = 0, end_at_stamp = 0, type = 0;
  std::string user_id;
  int64_t id = 0;
  std::string insert_id;
  int64_t active = 0;
  std::string product_id, product_name, product_desc;
  int64_t expires = 0;
  TARNI_JSON(s, f) {
    // UserQuotaInsert spells its key "ticket_id". Ignoring case does not bridge the two spellings,
    // so neither record's JSON fills the other's ticket.
    f("ticked_id", s.ticket_id);
    f("traffic", s.traffic);
    f("traffic_all", s.traffic_all);
    f("start_at", s.start_at);
    f("end_at", s.end_at);
    f("start_at_stamp", s.start_at_stamp);
    f("end_at_stamp", s.end_at_stamp);
    f("type", s.type);
    f("user_id", s.user_id);
    f("id", s.id);
    f("insert_id", s.insert_id);
    f("active", s.active);
    f("product_id", s.product_id);
    f("product_name", s.product_name);
    f("product_desc", s.product_desc);
    f("expires", s.expires);
  }
};

// debt_traffic, register_period and traffic_buy_all are left out at zero, so a missing key reads
// as zero. available_traffic is written even at 0, which keeps a used-up quota visible.
struct UserQuota {
  std::string user_id;
  int64_t available_traffic = 0, debt_traffic = 0, use_size = 0;
  std::string calculate_dt;
  std::vector<UserQuotaDetail> detail;
  double register_period = 0;
  int64_t traffic_buy_all = 0;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("available_traffic", s.available_traffic);
    f("debt_traffic", s.debt_traffic, json::kOmitEmpty);
    f("use_size", s.use_size);
    f("calculate_dt", s.calculate_dt);
    f("detail", s.detail);
    f("register_period", s.register_period, json::kOmitEmpty);
    f("traffic_buy_all", s.traffic_buy_all, json::kOmitEmpty);
  }
};

// A ticket as bought. `dt` (insertion time) never travels in JSON.
struct UserQuotaInsert {
  // start_at and end_at are integers here, such as 1700000000, while UserQuotaDetail uses the same
  // keys for texts and puts the seconds under start_at_stamp and end_at_stamp. The flag differs
  // too: "activate" here, "active" there.
  std::string ticket_id;
  int64_t traffic = 0, start_at = 0, end_at = 0, type = 0;
  std::string user_id;
  int64_t dt = 0;
  int64_t id = 0, activate = 0;
  std::string product_id, product_name, product_desc;
  int64_t expires = 0;
  TARNI_JSON(s, f) {
    f("ticket_id", s.ticket_id);
    f("traffic", s.traffic);
    f("start_at", s.start_at);
    f("end_at", s.end_at);
    f("type", s.type);
    f("user_id", s.user_id);
    f("id", s.id);
    f("activate", s.activate);
    f("product_id", s.product_id);
    f("product_name", s.product_name);
    f("product_desc", s.product_desc);
    f("expires", s.expires);
  }
};

// The ticket must be nested under quota_insert. Ticket keys at the top level are unknown ones,
// ignored without an error, and the ticket stays empty.
struct QuotaInsertReq {
  UserQuotaInsert quota_insert;
  TARNI_JSON(s, f) { f("quota_insert", s.quota_insert); }
};

// ---- companies ----

struct Company {
  // token_api is encoded with the rest, so whoever receives a Company body receives it too; clear
  // it first where the reader is not meant to have it.
  std::string id, name, pic_url, description;
  int64_t account_quota = 0;
  std::string create_at, update_at;
  int64_t storage_quota = 0, expire_at = 0;
  std::string token_api;
  int64_t archive_storage_quota = 0;  // bytes; 0: archive use is not watched
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("pic_url", s.pic_url);
    f("Description", s.description);
    f("account_quota", s.account_quota);
    f("create_at", s.create_at);
    f("update_at", s.update_at);
    f("storage_quota", s.storage_quota);
    // The key drops the "_at" of the member: a peer sends and reads "expire".
    f("expire", s.expire_at);
    f("token_api", s.token_api);
    // Left out at 0, so a reader without the key ends up with the same meaning, archive use not
    // watched.
    f("archive_storage_quota", s.archive_storage_quota, json::kOmitEmpty);
  }
};

// ---- package events, links and mails ----

struct PkgDownload {
  // Either the user or the package may be null, so a reader has to test both before using them.
  std::optional<UserInfoPub> user_info;
  std::optional<Package> pkg_info;
  int64_t ev_time = 0;
  std::string ev_type;
  TARNI_JSON(s, f) {
    f("user_info", s.user_info);
    f("pkg_info", s.pkg_info);
    f("ev_time", s.ev_time);
    f("ev_type", s.ev_type);
  }
};

// The entries of user_list are whole UserInfoPub records, while the sender is given by id alone.
struct DownloadUser {
  std::vector<UserInfoPub> user_list;
  std::string send_user_id;
  TARNI_JSON(s, f) {
    f("user_list", s.user_list);
    f("send_user_id", s.send_user_id);
  }
};

// ---- invitations and share tokens ----

struct InviteInfo {
  // Both users are full UserInfoEx rows, so the rule for password applies: fill them from a read
  // that does not select that column. is_exist is a flag of its own, not worked out from whether a
  // user is set.
  std::string project_id, project_name, user_to;
  std::optional<UserInfoEx> user_info, user_info_invite;
  int64_t is_exist = 0;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("project_name", s.project_name);
    f("user_to", s.user_to);
    f("user_info", s.user_info);
    f("user_info_invite", s.user_info_invite);
    f("is_exist", s.is_exist);
  }
};

// user_list holds plain strings here, while DownloadUser uses the same key for a list of objects.
struct RequestToSendReq {
  std::vector<std::string> user_list;
  std::string description, receive_user_id, project_id;
  TARNI_JSON(s, f) {
    f("user_list", s.user_list);
    f("description", s.description);
    f("receive_user_id", s.receive_user_id);
    f("project_id", s.project_id);
  }
};

// ---- workspace members as the member checks see them ----

struct ProjectPermission {
  // Used in two shapes: UserInfo2 embeds it, while ProjectUser and SetPermissionReq nest it under
  // "permission". A key added here changes both.
  int64_t role = 0, operation = 0, upload_max_bps = 0, download_max_bps = 0, is_hide = 0;
  TARNI_JSON(s, f) {
    wire::manager::DescribeMemberPermission(s, f);
    f("is_hide", s.is_hide);
  }
};

struct UserInfo2 {
  ProjectPermission permission;
  std::string id, name;
  int64_t role_id = 0;
  std::string settings_id;
  TARNI_JSON(s, f) {
    // Embedding takes no key of its own, so is_hide and the other permission keys stand beside id
    // and name. A new key in ProjectPermission must therefore not clash with the four below.
    f.Embed(s.permission);
    f("id", s.id);
    f("name", s.name);
    f("role_id", s.role_id);
    f("settings_id", s.settings_id);
  }
};

// The key is "UserList", not the "user_list" of other records; the underscore makes them different
// keys even with case ignored.
struct ProjectUsers {
  std::vector<UserInfo2> user_list;
  TARNI_JSON(s, f) { f("UserList", s.user_list); }
};

// ---- workspaces ----

struct ProjectStat {
  int64_t members_num = 0, admin_num = 0, users_num = 0, packages_num = 0, files_num = 0, files_num_file = 0,
          files_num_dir = 0, files_num_dir_blank = 0, total_size = 0;
  // The helper takes the key and the member of the administrator count as arguments, so this
  // caller decides that it is written as "admin_num".
  TARNI_JSON(s, f) { wire::manager::DescribeProjectStat(s, f, "admin_num", s.admin_num); }
};

// A workspace. `stat` is null unless asked for; `admin_list` is null when
// not asked for or when the workspace has no administrator.
struct Project {
  // The four groups of limits and names below are plain integers and texts, so 0 or empty is all
  // that shows a column was not filled; only stat and admin_list can be null.
  std::string id, name, description, zone_id, zone_name, company_id, company_name;
  int64_t pkg_expire = 0, pkg_expire_after_download = 0, allow_pkg_level_expiration = 0, max_segs_num = 0;
  int64_t min_seg_size = 0, max_seg_size = 0, max_upload_bandwidth = 0, max_download_bandwidth = 0;
  int64_t save_mode = 0;
  UserInfo creater;
  int64_t create_at = 0;
  std::optional<ProjectStat> stat;
  std::optional<std::vector<UserInfo>> admin_list;
  std::string pic_url;
  // These counts stand apart from the ones in stat and can be filled while stat is null; setting
  // one place does not update the other.
  int64_t storage_quota = 0, members_num = 0, admin_num = 0, users_num = 0;
  TARNI_JSON(s, f) {
    wire::manager::DescribeProjectNames(s, f);
    f("company_id", s.company_id);
    f("company_name", s.company_name);
    f("pkg_expire", s.pkg_expire);
    f("pkg_expire_after_download", s.pkg_expire_after_download);
    f("allow_pkg_level_expiration", s.allow_pkg_level_expiration);
    // Binds the segment, bandwidth and save_mode members, which have no lines here.
    // CreateProjectReq calls the same helper with optional members, so a change to it must work
    // for plain and optional integers alike.
    wire::manager::DescribeProjectLimits(s, f);
    f("creater", s.creater);
    f("create_at", s.create_at);
    f("stat", s.stat);
    f("admin_list", s.admin_list);
    f("pic_url", s.pic_url);
    f("storage_quota", s.storage_quota);
    f("members_num", s.members_num);
    f("admin_num", s.admin_num);
    f("users_num", s.users_num);
  }
};

struct Projects {
  std::vector<Project> project_list;
  TARNI_JSON(s, f) { f("ProjectList", s.project_list); }
};

// Roles of a membership (project_user.role_id).
enum ProjectRole : int64_t { kRoleCreator = 0, kRoleAdmin = 1, kRoleMember = 2 };

// Permission codes.
inline constexpr const char* kPermCreatePackage = "001001";
// Codes are text, as in RolePermission::code, so the leading zeros count. 001005, 001006 and
// 001010 have no name here.
inline constexpr const char* kPermEditPackage = "001002";
inline constexpr const char* kPermAddMembers = "001003";
inline constexpr const char* kPermRemoveMembers = "001004";
inline constexpr const char* kPermMemberPermissions = "001007";
inline constexpr const char* kPermDeleteProject = "001008";
inline constexpr const char* kPermUpdateProject = "001009";
inline constexpr const char* kPermReadLog = "001011";
inline constexpr const char* kPermArchive = "001012";
inline constexpr const char* kPermRetrieve = "001013";

// A member's notification settings; a list he has none of is null.
struct ProjectSettings {
  // The three lists are independent: one may be null while the others hold entries, so test each
  // before use.
  std::optional<std::vector<std::string>> sub_pkgevts, pub_methods, emails;
  TARNI_JSON(s, f) {
    f("sub_pkgevts", s.sub_pkgevts);
    f("pub_methods", s.pub_methods);
    f("emails", s.emails);
  }
};

// permission and settings may be null, in line with the with_perm and with_settings switches of
// MemberListQuery; user_info is a plain member and is there in any case.
struct ProjectUser {
  UserInfoEx user_info;
  std::optional<ProjectPermission> permission;
  std::optional<ProjectSettings> settings;
  TARNI_JSON(s, f) {
    f("user_info", s.user_info);
    f("permission", s.permission);
    f("settings", s.settings);
  }
};

// A membership row.
struct ProjectUserA {
  // role_id is text here but an integer in UserInfo2 and ProjectRole, so convert it before
  // comparing: "1" stands for kRoleAdmin.
  std::string user_id, project_id, settings_id, role_id;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("project_id", s.project_id);
    f("settings_id", s.settings_id);
    f("role_id", s.role_id);
  }
};

// A code being listed does not grant it: is_allowed has to be tested as well.
struct RolePermission {
  std::string code;
  int64_t role_id = 0, is_allowed = 0;
  TARNI_JSON(s, f) {
    f("code", s.code);
    f("role_id", s.role_id);
    f("is_allowed", s.is_allowed);
  }
};

struct RolePermissions {
  std::vector<RolePermission> permission_list;
  TARNI_JSON(s, f) { f("permission_list", s.permission_list); }
};

// members is a plain list, so a group without members and a group read without them look the same.
// Its entries are UserInfoEx rows and must come with an empty password.
struct Group {
  std::string id, project_id, name;
  std::vector<UserInfoEx> members;
  std::string user_id;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("project_id", s.project_id);
    f("name", s.name);
    f("members", s.members);
    f("user_id", s.user_id);
  }
};

struct GetGroupsRsp {
  // The trailing underscore is needed because errno is a macro of the C library, which would be
  // expanded in a member of that name; the quoted key is not affected.
  int64_t errno_ = 0;
  std::vector<Group> group_list;
  TARNI_JSON(s, f) {
    f("errno", s.errno_, json::kOmitEmpty);
    f("group_list", s.group_list);
  }
};

struct GetDefaultRecipientsRsp {
  int64_t errno_ = 0;
  std::vector<UserInfoEx> users;
  TARNI_JSON(s, f) {
    f("errno", s.errno_, json::kOmitEmpty);
    f("users", s.users);
  }
};

// The optional limits tell "not given", where a default can be chosen, from a 0 that was asked
// for. save_mode is plain, so leaving it out means 0.
struct CreateProjectReq {
  std::string user_id, name, zone_id, company_id;
  std::optional<int64_t> pkg_expire, pkg_expire_after_download, allow_pkg_level_expiration, max_segs_num;
  std::optional<int64_t> min_seg_size, max_seg_size, max_upload_bandwidth, max_download_bandwidth;
  int64_t save_mode = 0;
  std::string description, pic_url;
  std::optional<int64_t> storage_quota;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("name", s.name);
    f("zone_id", s.zone_id);
    f("company_id", s.company_id);
    f("pkg_expire", s.pkg_expire);
    f("pkg_expire_after_download", s.pkg_expire_after_download);
    f("allow_pkg_level_expiration", s.allow_pkg_level_expiration);
    wire::manager::DescribeProjectLimits(s, f);
    f("description", s.description);
    f("pic_url", s.pic_url);
    f("storage_quota", s.storage_quota);
  }
};

// Has no company_id, so this request cannot move a workspace to another company.
struct SetProjectReq {
  std::string project_id;
  std::optional<std::string> name, zone_id;
  std::optional<int64_t> pkg_expire, pkg_expire_after_download, allow_pkg_level_expiration, max_segs_num;
  std::optional<int64_t> min_seg_size, max_seg_size, max_upload_bandwidth, max_download_bandwidth, save_mode;
  std::optional<std::string> description, pic_url;
  std::optional<int64_t> storage_quota;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("name", s.name, json::kOmitEmpty);
    f("zone_id", s.zone_id, json::kOmitEmpty);
    f("pkg_expire", s.pkg_expire, json::kOmitEmpty);
    f("pkg_expire_after_download", s.pkg_expire_after_download, json::kOmitEmpty);
    f("allow_pkg_level_expiration", s.allow_pkg_level_expiration, json::kOmitEmpty);
    // The limits are listed singly because each one needs kOmitEmpty, which the calls of
    // DescribeProjectLimits elsewhere do not pass.
    f("max_segs_num", s.max_segs_num, json::kOmitEmpty);
    f("min_seg_size", s.min_seg_size, json::kOmitEmpty);
    f("max_seg_size", s.max_seg_size, json::kOmitEmpty);
    f("max_upload_bandwidth", s.max_upload_bandwidth, json::kOmitEmpty);
    f("max_download_bandwidth", s.max_download_bandwidth, json::kOmitEmpty);
    f("save_mode", s.save_mode, json::kOmitEmpty);
    f("description", s.description, json::kOmitEmpty);
    f("pic_url", s.pic_url, json::kOmitEmpty);
    // Bound without kOmitEmpty, so the key is written even when no quota was given.
    f("storage_quota", s.storage_quota);
  }
};

// The add and remove lists of a member, recipient or group-member change.
struct SetMemberReq {
  // A key added here appears in all three kinds of request. Nothing in the type stops an id from
  // being in both lists; the order in which the lists are applied then decides.
  std::vector<std::string> add_users, remove_users;
  TARNI_JSON(s, f) {
    f("add_users", s.add_users);
    f("remove_users", s.remove_users);
  }
};
using SetDefaultRecipientsReq = SetMemberReq;
using SetGroupMembersReq = SetMemberReq;

// Both parts are plain, so a body without them reads as all zeros and no codes, not as "leave
// unchanged".
struct SetPermissionReq {
  std::string user_id;
  ProjectPermission permission;
  std::vector<std::string> permission_codes;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("permission", s.permission);
    f("permission_codes", s.permission_codes);
  }
};

// Members are given as id and name pairs, whereas later changes through SetGroupMembersReq use
// plain strings.
struct CreateGroupReq {
  std::string project_id, name;
  std::vector<UserInfo> members;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("name", s.name);
    f("members", s.members);
  }
};

// Only the name changes here: the group's id must come from outside the body, and members go
// through SetGroupMembersReq.
struct SetGroupReq {
  std::string name;
  TARNI_JSON(s, f) { f("name", s.name); }
};

// Has no JSON block, so code sets it member by member. sort cannot be bound as an SQL argument the
// way a value can, so it must be matched to known columns before it enters a statement.
struct ProjectListQuery {
  int64_t page_size = 0, page_num = 0;
  std::string sort;
  int64_t type = 0, with_admin_user = 0;
};
// With both at 0, Project::stat and Project::admin_list stay null.
struct ProjectQuery {
  int64_t with_stat = 0, with_admin_user = 0;
};
struct MemberListQuery {
  int64_t page_size = 0, page_num = 0;
  std::string sort;
  int64_t with_perm = 0, with_settings = 0;
};
struct GroupListQuery {
  std::string project_id;
  int64_t with_members = 0;
  std::string members_sort, sort;
};
struct GroupQuery {
  int64_t with_members = 0;
  std::string members_sort;
};

// ---- member settings, invitations, workspace log ----

struct ProjectDefaultNotification {
  std::vector<std::string> mail_list;
  TARNI_JSON(s, f) { f("mail_list", s.mail_list); }
};
struct UpdateDefaultNotificationReq {
  ProjectDefaultNotification settings;
  TARNI_JSON(s, f) { f("settings", s.settings); }
};
struct ProjectDefaultNotificationUserInfo {
  std::vector<UserInfoA> users;
  TARNI_JSON(s, f) { f("users", s.users); }
};
// The lists inside settings are optional, so a body can give one and leave the others null.
struct SetSettingsEventsReq {
  ProjectSettings settings;
  int64_t is_all = 0;
  TARNI_JSON(s, f) {
    f("settings", s.settings);
    f("is_all", s.is_all);
  }
};
// create_at is Unix seconds here, but text in UserInfoEx and Company.
struct ProjectInviteRecord {
  std::string id, project_id, user_id, email;
  int64_t create_at = 0;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("project_id", s.project_id);
    f("user_id", s.user_id);
    f("email", s.email);
    f("create_at", s.create_at);
  }
};
// start and end are integers, while keys::ProjectLog takes its bounds as text, so they need
// converting before a key is built.
struct ProjectLogQuery {
  int64_t page_size = 0, page_num = 0, start = 0, end = 0;
  std::string project_id;
};

}  // namespace tarni::manager
