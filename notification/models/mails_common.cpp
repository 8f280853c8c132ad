/*
 * Turns a template and its fields into a message ready for MailServer::SendMail. The rendered text
 * goes between the shared head and the closing markup, and the sender comes from the settings held
 * at that moment.
 */
#include "notification/models/mails.h"
#include "notification/models/texts.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::models {

utils::Result<MailConnect> AssembleMail(const std::string& template_path, const Fields& fields,
                                        const std::string& subject, std::vector<std::string> to,
                                        const std::string& empty_to) {
  auto text = RenderFile(template_path, fields);
  if (!text.ok()) {
    if (text.error().parse) TLOG_CRITICAL << text.error().error.message;
    TLOG_CRITICAL << "渲染邮件正文出错:" << text.error().error.message;
    return text.error().error;
  }
  const Texts& t = SharedTexts();
  MailConnect mc;
  mc.message.Subject = subject;
  mc.message.Body = t.mail_body_head + *text + kBodyClose;
  mc.message.BodyContentType = "text/html";
  mc.message.From = MailConfig().Sender();
  // Callers pass a one-element list, so a single empty string counts as no recipient. Rendering
  // errors are reported before this one.
  if (to.empty() || (to.size() == 1 && to[0].empty())) return utils::Error::Invalid(empty_to);
  mc.message.To = std::move(to);
  return mc;
}

}  // namespace tarni::notification::models
