#pragma once
// Package events: the transfer service posts each to the manager
// (pkg_events, PkgEventsReq), which mails the subscribed users through the
// notification service (pkg_events_nofity, PkgEventsNofityReq). The package
// and its per-event members are the transfer service's records
// (wire/transfer/records.h): the manager forwards them as they were written.
// Keys are written in the order listed; decoding matches keys without regard
// to case and ignores unknown ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/json/json.h"
#include "wire/manager/records.h"
#include "wire/transfer/records.h"

namespace tarni::wire::manager {

// The event-specific members, at the level of the event record; those not
// set are left out, except transfer_error, which is written as null.
struct PackageEventContent {
  std::optional<transfer::msg::PackageState> finish_archive, finish_own_upload, finish_own_download,
      start_downloading, finish_downloading;
  std::optional<transfer::msg::DeleteReason> upload_pkg_delete, download_pkg_delete;
  std::optional<transfer::msg::TransferError> transfer_error, failed_archive, failed_retrieve;
  TARNI_JSON(s, f) {
    f("finish_archive", s.finish_archive, json::kOmitEmpty);
    f("finish_own_upload", s.finish_own_upload, json::kOmitEmpty);
    f("finish_own_download", s.finish_own_download, json::kOmitEmpty);
    f("start_downloading", s.start_downloading, json::kOmitEmpty);
    f("finish_downloading", s.finish_downloading, json::kOmitEmpty);
    f("upload_pkg_delete", s.upload_pkg_delete, json::kOmitEmpty);
    f("download_pkg_delete", s.download_pkg_delete, json::kOmitEmpty);
    f("transfer_error", s.transfer_error);
    f("failed_archive", s.failed_archive, json::kOmitEmpty);
    f("failed_retrieve", s.failed_retrieve, json::kOmitEmpty);
  }
};

// One package event for the users named (transfer service -> manager).
struct PkgEventsReq : PackageEventContent {
  std::vector<std::string> users;
  std::string ev_type;
  int64_t ev_time = 0;
  transfer::msg::Package package;
  TARNI_JSON(s, f) {
    f("users", s.users);
    f("ev_type", s.ev_type);
    f("ev_time", s.ev_time);
    f("package", s.package);
    PackageEventContent::Describe(s, f);
  }
  // The event as JSON text (log lines).
  std::string String() const { return utils::json::Encode(*this); }
};

// The mails of one event (manager -> notification service): the users who
// subscribed to it, and the copies for the sender's monitors. The account
// events (account_kickout) carry no package (null).
struct PkgEventsNofityReq : PackageEventContent {
  std::vector<UserInfoPub> users;
  std::optional<transfer::msg::Package> package;
  int64_t ev_time = 0;
  std::string ev_type;
  std::vector<UserInfoA> email_monitor;
  TARNI_JSON(s, f) {
    f("users", s.users);
    f("package", s.package);
    f("ev_time", s.ev_time);
    f("ev_type", s.ev_type);
    PackageEventContent::Describe(s, f);
    f("email_monitor", s.email_monitor);
  }
};

}  // namespace tarni::wire::manager
