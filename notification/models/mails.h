#pragma once
// The mail builders and the operations the routes call.
#include <optional>
#include <string>
#include <vector>

#include "notification/models/mail_server.h"
#include "notification/models/records.h"
#include "notification/models/render.h"
#include "utils/utils/status/status.h"

namespace tarni::notification::models {

// Render the template, frame the body, set the sender and the recipients.
// `empty_to` is the error text for a missing recipient.
utils::Result<MailConnect> AssembleMail(const std::string& template_path, const Fields& fields,
                                        const std::string& subject, std::vector<std::string> to,
                                        const std::string& empty_to);

utils::Result<MailConnect> InitMailActivate(const MailActivate& r);
utils::Status ExecMailActivate(const MailActivate& r);

utils::Result<MailConnect> InitSelfAlert(const SelfMessage& r);
utils::Status SelfAlert(const SelfMessage& r);

utils::Result<MailConnect> InitSendMailNotify(const MailNotify& r);
utils::Status SendMailNotify(const MailNotify& r);

// Package events: the user's mail, the monitors' copy (none for
// "account_kickout") and the dispatch over users and methods.
utils::Result<MailConnect> InitEventNofity(UserInfoPub& user, const Event& ev);
utils::Result<std::optional<MailConnect>> InitToMonitor(UserInfoPub& user, const Event& ev,
                                                        const std::string& monitor_name,
                                                        const std::string& monitor_email);
utils::Status SendToNotify(UserInfoPub& user, const Event& ev);
utils::Status EventsNofity(const Event& ev);

// The reason index (0..6) of a transfer error code.
int ReasonIndex(int64_t code);

}  // namespace tarni::notification::models
