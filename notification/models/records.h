#pragma once
// Request records of the five routes (JSON keys matched without regard to
// case; unknown keys ignored).
#include <cstdint>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "utils/utils/json/json.h"

namespace tarni::notification::models {

struct MailActivate {
  int64_t Type = 0;
  std::string Email, Url, UserName, ProjectName, Language, Description, ReceiveName, UserEmail;
  TARNI_JSON(s, f) {
    f("type", s.Type);
    f("email", s.Email);
    f("url", s.Url);
    f("user_name", s.UserName);
    f("project_name", s.ProjectName);
    f("language", s.Language);
    f("description", s.Description);
    f("receive_name", s.ReceiveName);
    f("user_email", s.UserEmail);
  }
};

struct SelfMessage {
  std::string Title, Msg;
  std::vector<std::string> Email;
  TARNI_JSON(s, f) {
    f("title", s.Title);
    f("msg", s.Msg);
    f("email", s.Email);
  }
};

struct MailNotify {
  int64_t Type = 0;
  std::string Email;
  std::vector<std::string> Para;
  std::string Language;
  TARNI_JSON(s, f) {
    f("type", s.Type);
    f("email", s.Email);
    f("para", s.Para);
    f("language", s.Language);
  }
};

// The package records are the transfer service's own: the manager forwards
// them as the transfer service wrote them.
using UserInfo = transfer::msg::UserInfo;
using TransferState = transfer::msg::PackageState;
using DeleteReason = transfer::msg::DeleteReason;
using TransferError = transfer::msg::TransferError;
using Package = transfer::msg::Package;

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
    f("url_pkg_download", s.url_pkg_download);
  }
};

struct UserInfoA {
  std::string id, name, password, email, mobile_phone, company, product_code;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
    f("password", s.password);
    f("email", s.email);
    f("mobile_phone", s.mobile_phone);
    f("company", s.company);
    f("product_code", s.product_code);
  }
};

// The per-event details, written beside the other keys at the top level.
struct TypeInfo {
  std::string new_;
  TransferState finish_own_upload, finish_archive, finish_own_download, start_downloading, finish_downloading;
  DeleteReason upload_pkg_delete, download_pkg_delete;
  TransferError transfer_error, failed_archive, failed_retrieve;
  std::string account_kickout;
  TARNI_JSON(s, f) {
    f("new", s.new_);
    f("finish_own_upload", s.finish_own_upload);
    f("finish_archive", s.finish_archive);
    f("finish_own_download", s.finish_own_download);
    f("start_downloading", s.start_downloading);
    f("finish_downloading", s.finish_downloading);
    f("upload_pkg_delete", s.upload_pkg_delete);
    f("download_pkg_delete", s.download_pkg_delete);
    f("transfer_error", s.transfer_error);
    f("failed_archive", s.failed_archive);
    f("failed_retrieve", s.failed_retrieve);
    f("account_kickout", s.account_kickout);
  }
};

struct Event {
  std::vector<UserInfoPub> users;
  Package package;
  int64_t ev_time = 0;
  std::string ev_type;
  TypeInfo info;
  std::vector<UserInfoA> email_monitor;
  TARNI_JSON(s, f) {
    f("users", s.users);
    f("package", s.package);
    f("ev_time", s.ev_time);
    f("ev_type", s.ev_type);
    f.Embed(s.info);
    f("email_monitor", s.email_monitor);
  }
};

}  // namespace tarni::notification::models
