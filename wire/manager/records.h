#pragma once
// The records of the manager's routes that other programs call, and of the
// notification routes the manager calls: one declaration for sender and
// receiver alike. Keys are written in the order listed; decoding matches keys
// without regard to case and ignores unknown ones (utils/utils/json).
//   consoles -> manager: UserStatus (the answer of user_app_status),
//                        UpdateServerConfigReq (server_config);
//   transfer -> manager: ZoneA (the answer of zones/:id), UserAnswer (the
//                        users of user_info); the package events are in
//                        wire/manager/events.h;
//   manager -> notification: UserInfoPub and UserInfoA (the users of a
//                        package-event mail), MailNotifyReq (mail_notify);
//   notification routes no program here calls: MailActivate
//                        (mail_activate), AlertPara (alert).
// Some keys are spelled as peers and stored values expect them: "passowrd"
// (UserInfoA), "Host" (ZoneA), "overdraw_n" in UpdateServerConfigReq.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/json/json.h"

namespace tarni::wire::manager {

namespace json = utils::json;

// ------------------------------------------------------------ shared key lists
// Key lists that several records of one table or message write alike. Each
// record names its own members; these write the keys the records share, in
// the order they share them.

// The limits that lead every form of the server configuration: the
// manager's record, the consoles' change request and the consoles' row.
template <class S, class F>
void DescribeServerLimits(S& s, F& f) {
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
}

// The counts of a workspace. The administrators' count goes under
// `admins_key`: the manager writes "admin_num", the transfer service and
// the consoles "admins_num".
template <class S, class F, class A>
void DescribeProjectStat(S& s, F& f, const char* admins_key, A& admins) {
  f("members_num", s.members_num);
  f(admins_key, admins);
  f("users_num", s.users_num);
  f("packages_num", s.packages_num);
  f("files_num", s.files_num);
  f("files_num_file", s.files_num_file);
  f("files_num_dir", s.files_num_dir);
  f("files_num_dir_blank", s.files_num_dir_blank);
  f("total_size", s.total_size);
}

// A workspace as the manager answers it and the transfer service reads it:
// its names, then (after each side's own keys) its limits, which the
// manager's creation request lists alike.
template <class S, class F>
void DescribeProjectNames(S& s, F& f) {
  f("id", s.id);
  f("name", s.name);
  f("description", s.description);
  f("zone_id", s.zone_id);
  f("zone_name", s.zone_name);
}
template <class S, class F>
void DescribeProjectLimits(S& s, F& f) {
  f("max_segs_num", s.max_segs_num);
  f("min_seg_size", s.min_seg_size);
  f("max_seg_size", s.max_seg_size);
  f("max_upload_bandwidth", s.max_upload_bandwidth);
  f("max_download_bandwidth", s.max_download_bandwidth);
  f("save_mode", s.save_mode);
}

// An activity-log entry (log_op) as the manager and the consoles answer
// it: who did what to whom; each adds the workspace under its own keys.
template <class S, class F>
void DescribeLogEntry(S& s, F& f) {
  f("operator_id", s.operator_id);
  f("operator_name", s.operator_name);
  f("to_user_id", s.to_user_id);
  f("to_user_name", s.to_user_name);
  f("action", s.action);
  f("details", s.details);
}

// A member's permission (the answer of a member check): the role (0
// creator, 1 administrator, 2 member), the direction (operation 0 both, 1
// upload only, 2 download only) and the member's bandwidth limits.
template <class S, class F>
void DescribeMemberPermission(S& s, F& f) {
  f("role", s.role);
  f("operation", s.operation);
  f("upload_max_bps", s.upload_max_bps);
  f("download_max_bps", s.download_max_bps);
}

// A user row. The manager's own full row (kFull) holds the password digest
// and the completion flag; the row it answers other programs leaves both out.
template <bool kFull, class S, class F>
void DescribeUserRow(S& s, F& f) {
  f("id", s.id);
  f("name", s.name);
  f("language", s.language);
  if constexpr (kFull) f("password", s.password);
  f("time_zone", s.time_zone);
  f("email", s.email);
  f("mobile_phone", s.mobile_phone);
  f("company", s.company);
  f("company_id", s.company_id);
  f("product_code", s.product_code);
  f("pic_url", s.pic_url);
  f("create_at", s.create_at);
  if constexpr (kFull) f("is_complete", s.is_complete, json::kOmitEmpty);
  f("account", s.account);
  f("role", s.role);
  f("company_role", s.company_role);
  f("sg_id", s.sg_id);
  f("is_black_user", s.is_black_user);
}

// A zone row; the zone-token key (kWithKey) only where the transfer service
// reads it, never in the clients' zone list. The base URL goes under "Host".
template <bool kWithKey, class S, class F>
void DescribeZoneRow(S& s, F& f) {
  f("id", s.id);
  f("name", s.name);
  f("Host", s.host);
  f("description", s.description);
  if constexpr (kWithKey) f("secret_key", s.secret_key);
  f("type", s.type);
}

// The answer of a member check (the transfer service asks the manager):
// the member's permission and the permission codes his role allows. The
// manager answers its own permission record (with is_hide); the transfer
// service reads the limits as unsigned.
template <class Permission>
struct MemberCheckAnswer {
  Permission permission;
  std::vector<std::string> role_detail;
  TARNI_JSON(s, f) {
    f("permission", s.permission);
    f("role_detail", s.role_detail);
  }
};

// ------------------------------------------------------------ consoles

// A user's sign-in and client-application state.
struct UserStatus {
  std::string user_id;
  bool login_status = false, app_status = false;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("login_status", s.login_status);
    f("app_status", s.app_status);
  }
};

// A change of the server configuration: only the fields given change.
struct UpdateServerConfigReq {
  std::optional<std::string> version;
  std::optional<int64_t> compatibility_s, compatibility_e, max_available_traffic;
  std::optional<std::string> tarni_manager_code;
  std::optional<int64_t> max_upload_bps, max_download_bps, project_max_segs_num, project_min_seg_size,
      project_max_seg_size, calcu_traffic_interval, package_expire, package_delete_expire;
  std::optional<std::string> system_start_dt;
  std::optional<double> overdraw_n, size_n;
  std::optional<int64_t> security_group;
  std::optional<std::string> server_name, host_name;
  TARNI_JSON(s, f) {
    DescribeServerLimits(s, f);
    f("package_expire", s.package_expire);
    f("package_delete_expire", s.package_delete_expire);
    f("system_start_dt", s.system_start_dt);
    f("overdraw_n", s.overdraw_n);
    f("size_n", s.size_n);
    f("security_group", s.security_group);
    f("server_name", s.server_name);
    f("hostname", s.host_name);
  }
};

// ------------------------------------------------------------ transfer service

// A zone with its secret key (the zone-token key), as the manager keeps and
// answers it; the base URL is written under "Host".
struct ZoneA {
  std::string id, name, host, description, secret_key;
  int64_t type = 0;
  TARNI_JSON(s, f) { DescribeZoneRow<true>(s, f); }
};

// A user as the private API answers it: never a password digest; an unknown
// id gives "" for every text and 0 for every number.
struct UserAnswer {
  std::string id, name, language;
  int64_t time_zone = 0;
  std::string email, mobile_phone, company, company_id, product_code, pic_url, create_at, account;
  int64_t role = 0, company_role = 0;
  std::string sg_id;
  int64_t is_black_user = 0;
  TARNI_JSON(s, f) { DescribeUserRow<false>(s, f); }
};

// ------------------------------------------------------------ notification

// A user to be mailed about a package event, with the ways he chose
// ("email", ...) and, for a new package, his download link.
struct UserInfoPub {
  std::string id, name, language;
  int64_t time_zone = 0;
  std::string email;
  std::vector<std::string> pub_methods;
  std::string url_pkg_download;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("language", s.language);
    f("time_zone", s.time_zone);
    f("email", s.email);
    f("pub_methods", s.pub_methods);
    f("url_pkg_download", s.url_pkg_download, json::kOmitEmpty);
  }
};

// A user as the default-notification lists hold him (the copies mailed to a
// sender's monitors). The password is cleared before it leaves the manager.
struct UserInfoA {
  std::string id, name, email, password, mobile_phone, company, product_code, pic_url;
  int64_t is_complete = 0;
  std::string account;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("email", s.email);
    f("passowrd", s.password);
    f("mobile_phone", s.mobile_phone);
    f("company", s.company);
    f("product_code", s.product_code);
    f("pic_url", s.pic_url);
    f("is_complete", s.is_complete, json::kOmitEmpty);
    f("account", s.account);
  }
};

// A notice mail of one of the numbered kinds, its texts in `para`.
struct MailNotifyReq {
  int64_t type = 0;
  std::string email;
  std::vector<std::string> para;
  std::string language;
  TARNI_JSON(s, f) {
    f("type", s.type);
    f("email", s.email);
    f("para", s.para);
    f("language", s.language);
  }
};

// An account mail (mail_activate): activation, invitation, password reset
// or request to send, by `type` (1 to 5); every key is written.
struct MailActivate {
  int64_t type = 0;
  std::string email, url, user_name, project_name, language, description, receive_name, user_email;
  TARNI_JSON(s, f) {
    f("type", s.type);
    f("email", s.email);
    f("url", s.url);
    f("user_name", s.user_name);
    f("project_name", s.project_name);
    f("language", s.language);
    f("description", s.description);
    f("receive_name", s.receive_name);
    f("user_email", s.user_email);
  }
};

// An alert mail to the operators.
struct AlertPara {
  std::string title, msg;
  std::vector<std::string> email;
  TARNI_JSON(s, f) {
    f("title", s.title);
    f("msg", s.msg);
    f("email", s.email);
  }
};

}  // namespace tarni::wire::manager
