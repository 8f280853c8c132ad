// Alerts (route alert) and the workspace and storage notices (route
// mail_notify).
#include "notification/models/mails.h"
#include "notification/models/texts.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::models {

namespace {
using utils::Error;
const char kQ[] = "\"";

// Works in place. The position moves past each inserted text, so a replacement that contains the
// searched text is not replaced again. The searched text must not be empty, because find would
// then match at every position and the loop would not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}
}  // namespace

// Tests title, body and recipient in that order, so a request lacking several of them reports just
// the first. The mail is filled in directly from the request, without a template, which is why it
// sets its own sender and content type.
utils::Result<MailConnect> InitSelfAlert(const SelfMessage& r) {
  if (r.title.empty()) return Error::Invalid("邮件标题不允许为空!");
  if (r.msg.empty()) return Error::Invalid("邮件正文不允许为空!");
  if (r.email.empty()) return Error::Invalid("收件人不允许为空!");
  MailConnect mc;
  // The caller's HTML is the body as it stands.
  mc.message.Body = SharedTexts().mail_body_head + r.msg + kBodyClose;
  mc.message.Subject = r.title;
  mc.message.BodyContentType = "text/html";
  mc.message.From = MailConfig().Sender();
  mc.message.To = r.email;
  return mc;
}

utils::Status SelfAlert(const SelfMessage& r) {
  TLOG_NOTICE << "开始发送邮件通知，请稍后。。。";
  auto mc = InitSelfAlert(r);
  // A request that fails the checks never reaches SendMail. Its error becomes a Status, so bad
  // input and a failed delivery share the logging and return below.
  utils::Status st = mc.ok() ? MailConfig().SendMail(*mc) : utils::Status(mc.error());
  if (!st.ok()) {
    TLOG_ERROR << "SelfAlert: " << st.error().message;
    return st;
  }
  TLOG_NOTICE << "邮件通知，已经发送成功!";
  return {};
}

utils::Result<MailConnect> InitSendMailNotify(const MailNotify& in) {
  // Works on a copy because the default language is written into it and the request is const.
  MailNotify r = in;
  if (r.language.empty()) r.language = "en";
  // This range check must come before the switch, which has no default branch: an unknown type
  // would otherwise go on with empty texts.
  if (r.type < 1 || r.type > 6)
    return Error::Invalid("事件类型: " + std::to_string(r.type) + ", 是没有定义的事件类型!");
  const std::string& L = r.language;
  const bool en = L == "en", cn = L == "zh-cn", tw = L == "zh-tw";
  // Traditional Chinese exists for types 1 and 2 only, so zh-tw passes with type 2 and is refused
  // with type 3. The else branches of cases 3 to 6 can therefore write Simplified Chinese without
  // looking at the language again.
  if (!(en || cn || (tw && r.type <= 2))) return Error::Invalid("不是系统支持的语言类型!");
  // Type 1 reads p[0] and p[1], the others read up to p[2]. This check is what makes the unchecked
  // indexing in the switch valid, so a case that reads a further entry has to raise the number or
  // test the size itself, as type 6 does for p[3].
  const size_t need = r.type == 1 ? 2 : 3;
  if (r.para.size() < need)
    return Error::Invalid("事件类型: " + std::to_string(r.type) + ", para needs at least " + std::to_string(need) +
                          " entries, got " + std::to_string(r.para.size()));
  const auto& p = r.para;
  const Texts& t = SharedTexts();
  std::string subject, hello, content, content1;
  switch (r.type) {
    case 1:
      if (en) {
        hello = "You are removed from" + p[1];
        content = "Dear " + p[0] + ", you are removed from the workspace by " + kQ + p[1] + kQ + " admin.";
        content1 = "If you have any questions, please contact the workspace administrator.";
      } else {
        hello = "您被移出" + p[1];
        content = "尊敬的 " + p[0] + ", 您被" + kQ + p[1] + kQ + (cn ? "的管理员移出此工作区。" : "的管理員移出此工作區。");
        content1 = cn ? "如有疑问，请联系该工作区的管理员。" : "如有疑問，請聯繫該工作區的管理員。";
      }
      // The whole sentence serves as the subject: with p = {Ann, Lab} it reads: Dear Ann, you are
      // removed from the workspace by "Lab" admin.
      subject = content;
      break;
    case 2:
      if (en) {
        subject = "User <" + p[0] + "> has been added to the workspace  <" + p[2] + ">";
        hello = p[0] + "(" + p[1] + ") now has access your workspace <" + p[2] + ">.";
        content = "Files can now be transferred in this workspace.";
      } else {
        hello = p[0] + "(" + p[1] + (cn ? ") 已经加入您的 " : ") 已經加入您的 ") + p[2] + (cn ? " 工作区。" : " 工作區。");
        content = cn ? "现在你们之间可以传文件啦！" : "現在你們之間可以傳文件啦！";
        // The two Chinese variants take the body sentence as subject, while English has a subject
        // of its own that names the user and the workspace.
        subject = content;
      }
      break;
    case 3:
      if (en) {
        hello = "Notification: <" + p[1] + "> workspace storage has reached " + p[2] + "%";
        content = "Hi, " + p[0] + ", we hereby inform you that the storage of <" + p[1] + "> workspace has reached " +
                  p[2] + "% and is about to run out. Please adjust it timely according to the need.";
      } else {
        hello = "通知：<" + p[1] + ">工作区的存储已经达到" + p[2] + "%";
        content = p[0] + "您好，现通知您<" + p[1] + ">工作区的存储已经达到" + p[2] + "%，即将用完，请根据需要及时进行调整。";
      }
      subject = hello;
      break;
    case 4:
      if (en) {
        hello = p[1] + " failed to create the workspace due to insufficient storage";
        content = "Hi " + p[0] + ", " + p[1] + "<" + p[2] +
                  "> failed to create a workspace due to insufficient storage, please arrange more storage space for "
                  "it as soon as possible.";
      } else {
        hello = "由于存储不足，" + p[1] + "未能创建工作区";
        content = p[0] + "您好，由于存储不足，" + p[1] + "<" + p[2] + ">创建工作区失败，请您尽快为其安排更多的存储空间。";
      }
      subject = hello;
      break;
    case 5:
      if (en) {
        hello = "The storage allocated to the workspaces by " + p[1] + " has reached " + p[2] + "%";
        content = "Hi, " + p[0] + ", the storage allocated to the workspaces by " + p[1] + " has reached " + p[2] +
                  "%, please adjust it as needed.";
      } else {
        hello = p[1] + "公司已分配给工作区的存储已经达到" + p[2] + "%";
        content = p[0] + "您好，" + p[1] + "公司已分配给工作区的存储已经达到" + p[2] + "%，请根据需要及时进行调整。";
      }
      subject = hello;
      break;
    case 6: {
      // The fourth entry is optional. The size test comes first so that p[3] is not read from a
      // list of three, and an empty entry counts as absent.
      const bool archive = p.size() > 3 && !p[3].empty();
      if (en) {
        subject = "Notification: <" + p[1] + "> company storage is near capacity";
        hello = "Hi, " + p[0] + ", we hereby inform you that the storage of <" + p[1] +
                "> company is about to run out. Please adjust it timely according to the need.";
        content = "Nearline Storage: " + p[2] + "%";
        // With p[2] = 91 and p[3] = 88 the content is "Nearline Storage: 91%&#10;Archive Storage:
        // 88%", still one field value. A <br> written here would be escaped and show up as text.
        if (archive) content += "&#10;Archive Storage: " + p[3] + "%";
      } else {
        subject = "通知: <" + p[1] + "> 公司存储已接近饱和";
        hello = p[0] + "您好，现通知您<" + p[1] + ">的存储即将用完，请根据需要及时进行调整。";
        content = "近线存储: " + p[2] + "%";
        if (archive) content += "&#10;存档存储: " + p[3] + "%";
      }
      break;
    }
  }
  Fields f{{"UiHello", hello}, {"UiContent", content}, {"UiNorvane", t.Footnote(L)}};
  // Types 3 to 6 pass this field empty instead of leaving it out, since Template::Execute fails on
  // a place whose field is missing from the map. Type 2 uses the other template and gets no such
  // field, so template2.html must not name it.
  if (r.type != 2) f["UiContent1"] = content1;
  const std::string path = t.TemplatePath("mail_notify", r.type == 2 ? "template2.html" : "template.html");
  auto mc = AssembleMail(path, f, subject, {r.email}, "收件人不允许为空!");
  if (mc.ok() && r.type == 6) {
    // The line break written into UiContent comes out of the template
    // escaped; it becomes a real one here.
    std::string& body = mc->message.Body;
    // Has to run after rendering, when the tag is no longer subject to escaping. The searched text
    // is the marker with its ampersand already turned into &amp;, so it must be changed together
    // with the marker in case 6.
    ReplaceAll(body, "&amp;#10;", "<br>");
  }
  return mc;
}

// Builds the mail first and sends it only if that succeeded; either error is logged with the
// recipient and returned unchanged.
utils::Status SendMailNotify(const MailNotify& r) {
  TLOG_NOTICE << r.email << ": 开始发送邮件通知，请稍后。。。";
  auto mc = InitSendMailNotify(r);
  utils::Status st = mc.ok() ? MailConfig().SendMail(*mc) : utils::Status(mc.error());
  if (!st.ok()) {
    TLOG_ERROR << r.email << ": SendMailNotify, " << st.error().message;
    return st;
  }
  TLOG_NOTICE << r.email << ": 邮件通知，已经发送成功!";
  return {};
}

}  // namespace tarni::notification::models
