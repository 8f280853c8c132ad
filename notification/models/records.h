#pragma once
// Request records of the five routes (JSON keys matched without regard to
// case; unknown keys ignored).
#include <cstdint>
#include <string>
#include <vector>

#include "utils/utils/json/json.h"
#include "wire/manager/events.h"
#include "wire/manager/records.h"
#include "wire/transfer/records.h"

namespace tarni::notification::models {

// The mail requests and the mailed users are the manager's records: it sends
// them (wire/manager).
using MailActivate = wire::manager::MailActivate;
using SelfMessage = wire::manager::AlertPara;
using MailNotify = wire::manager::MailNotifyReq;
using UserInfoPub = wire::manager::UserInfoPub;
using UserInfoA = wire::manager::UserInfoA;
// A package event's mails (pkg_events_nofity); members the event leaves out
// are absent.
using Event = wire::manager::PkgEventsNofityReq;

// The package records are the transfer service's own: the manager forwards
// them as the transfer service wrote them.
using UserInfo = transfer::msg::UserInfo;
using TransferState = transfer::msg::PackageState;
using DeleteReason = transfer::msg::DeleteReason;
using TransferError = transfer::msg::TransferError;
using Package = transfer::msg::Package;

}  // namespace tarni::notification::models
