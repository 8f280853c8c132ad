// Account activation, workspace invitations, password reset and the
// request to send files (route mail_activate).
#include <array>

#include "notification/models/mails.h"
#include "notification/models/texts.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::models {

namespace {
using utils::Error;
const char kQ[] = "\"";

// Position in the three-element text arrays: en 0, zh-cn 1, zh-tw 2. The match is exact, so "EN"
// or an empty string gives -1, which must be refused before it is used as an index.
int LangIndex(const std::string& l) { return l == "en" ? 0 : l == "zh-cn" ? 1 : l == "zh-tw" ? 2 : -1; }

// The visible strings of one mail in its chosen language. warning_or_desc holds the validity
// notice for types 1 and 3, the request's own description for type 5, and is empty for types 2 and
// 4.
struct ActivateTexts {
  std::string subject, hello, content, warning_or_desc, button, footer;
};

// Needs li in 0..2 and a type in 1..5, both checked by InitMailActivate; another type would yield
// empty strings throughout. Each case fills the struct by position, so the order of the braces
// must follow the order of the fields: subject, hello, content, warning or description, button,
// footer.
ActivateTexts TextsFor(const MailActivate& r, int li) {
  const Texts& t = SharedTexts();
  const std::string& E = t.Enterprise;
  const std::string foot = t.Footnote(r.language);
  const std::string& un = r.user_name;
  const std::string& pn = r.project_name;
  ActivateTexts a;
  switch (r.type) {
    case 1: {
      // Arrays of plain literals can be static. Those that mix in request data, such as the user
      // or project name, must stay local: a static one would keep the first request's names for
      // later mails.
      static const std::array<const char*, 3> hello = {"Please activate your account to complete the registration!",
                                                       "请激活您的账号，完成注册!", "請激活您的賬號，完成註冊!"};
      const std::array<std::string, 3> content = {
          "Thank you for choosing " + E + ", we will provide fast, safe, and unlimited file transfer service!",
          "感谢您选择Tarni, 我们将为您提供快速、安全、简洁的文件传输服务!",
          "感謝您選擇Tarni, 我們將為您提供快速、安全、簡潔的文件傳輸服務!"};
      static const std::array<const char*, 3> warn = {
          "(This link is valid for 7 days, please click on the link within 7 days to complete the registration; this "
          "message is automatically issued by the system, do not reply)",
          "(此链接有效期为7天，请在7天内点击链接进行注册;如果您从未注册过本站会员，请忽略本邮件；此邮件为系统自动发出，请勿回复)",
          "(此鏈接有效期為7天，請在7天內點擊鏈接進行註冊;如果您從未註冊過本站會員，請忽略本郵件；此郵件為系統自動發出，請勿回复)"};
      static const std::array<const char*, 3> button = {"Immediate activation", "立即激活", "立即激活"};
      static const std::array<const char*, 3> team = {" Team", " 团队", " 團隊"};
      // The greeting doubles as the subject, and the footer is a team signature instead of the
      // shared footnote. For li 0 it reads as the enterprise name followed by " Team".
      a = {hello[li], hello[li], content[li], warn[li], button[li], E + team[li]};
      break;
    }
    case 2: {
      // Has a subject of its own. For li 0 and a project named Demo it ends in "workspace
      // <Demo>", while the greeting names the inviting user and address.
      const std::array<std::string, 3> subject = {"You have been given access to the workspace  <" + pn + ">",
                                                  "现在你们之间可以传文件啦！", "現在你們之間可以傳文件啦！"};
      const std::array<std::string, 3> hello = {
          un + "(" + r.user_email + ") has invited you to join the workspace <" + pn + ">.",
          un + "(" + r.user_email + ")邀请您加入" + kQ + pn + kQ + "工作区。",
          un + "(" + r.user_email + ")邀請您加入" + kQ + pn + kQ + "工作區。"};
      static const std::array<const char*, 3> content = {"Files can now be transferred in this workspace!",
                                                         "现在你可以在这个工作区上传或下载大文件!",
                                                         "現在你可以上傳或下載大文件在這個工作區!"};
      static const std::array<const char*, 3> button = {"Login Now", "立即登录", "立即登錄"};
      a = {subject[li], hello[li], content[li], "", button[li], foot};
      break;
    }
    case 3: {
      const std::array<std::string, 3> hello = {"Hello, " + un + " invites you to use " + E + ".",
                                                "您好，" + un + "邀请您使用 " + E + ".",
                                                "您好，" + un + "邀請您使用Tarni."};
      // The zh-tw entry opens with a literal followed by kQ. Two char arrays cannot be joined with
      // +, so the first is wrapped in std::string.
      const std::array<std::string, 3> content = {
          "Click the button below to sign up for " + E + " and join " + kQ + pn + kQ +
              ", We will provide fast, safe, and unlimited file transfer service!",
          "点击下面的按钮，立即注册 " + E + ", 并加入" + kQ + pn + kQ + ", 我们将为您提供快速、安全、简洁的文件传输服务!",
          std::string("點擊下面的按鈕，立即註冊Tarni, 并加入") + kQ + pn + kQ +
              ", 我們將為您提供快速、安全、簡潔的文件傳輸服務!"};
      static const std::array<const char*, 3> warn = {
          "(This link is valid for 1 day, please click on the link within 1 day to register; this message is "
          "automatically issued by the system, do not reply)",
          "(此链接有效期为1天，请在1天内点击链接进行注册; 此邮件为系统自动发出，请勿回复)",
          "(此鏈接有效期為1天，請在1天內點擊鏈接進行註冊; 此郵件為系統自動發出，請勿回复)"};
      static const std::array<const char*, 3> button = {"Join Now", "立即加入", "立即加入"};
      a = {hello[li], hello[li], content[li], warn[li], button[li], foot};
      break;
    }
    case 4: {
      const std::array<std::string, 3> hello = {"We have received a request to reset your " + E + " password.",
                                                "找回您的密码，只差一步!", "找回您的密碼，只差一步!"};
      static const std::array<const char*, 3> content = {
          "Dear user, for your security of your account, this reset link is valid for 24 hours and will be invalid "
          "after being clicked. Click the button below to reset your password.",
          "尊敬的用户，为了保证您的账号安全，该链接有效期为24小时，并且点击一次后将失效! 点击下面的按钮，重新设置您的密码。",
          "尊敬的用戶，為了保證您的賬號安全，該鏈接有效期為24小時，並且點擊一次後將失效! 點擊下面的按鈕，重新設置您的密碼。"};
      static const std::array<const char*, 3> button = {"Reset Password", "立即找回", "立即找回"};
      // English has a separate subject; both Chinese variants reuse their greeting.
      const std::string subject = li == 0 ? E + " reset password request!" : hello[li];
      a = {subject, hello[li], content[li], "", button[li], foot};
      break;
    }
    case 5: {
      const std::array<std::string, 3> hello = {"You have received an invitation to send files from " + un + "!",
                                                "您收到一份来自 " + un + " 的文件发送邀请！",
                                                "您收到一份來自 " + un + " 的文件發送邀請！"};
      const std::array<std::string, 3> content = {
          "Dear, " + r.receive_name + ": You have received an invitation to send files from " + un + "!",
          "您好，" + r.receive_name + ": 您收到来自 " + un + " 的文件发送邀请!",
          "您好，" + r.receive_name + ": 您收到來自 " + un + " 的文件發送邀請!"};
      static const std::array<const char*, 3> button = {"Send", "立刻发送", "立刻發送"};
      // The description written by the requester takes the slot that holds the validity notice in
      // types 1 and 3.
      a = {hello[li], hello[li], content[li], r.description, button[li], foot};
      break;
    }
  }
  return a;
}
}  // namespace

// Checks run in the order URL, type, language, and the first failure decides the error text. The
// recipient is checked last, inside AssembleMail, after the template has been rendered.
utils::Result<MailConnect> InitMailActivate(const MailActivate& r) {
  if (r.url.find("http") == std::string::npos) return Error::Invalid("链接网址的前面，必须添加http或者https协议!");
  if (r.type < 1 || r.type > 5) return Error::Invalid("发送类型: " + std::to_string(r.type) + ", 是没有定义的类型!");
  const int li = LangIndex(r.language);
  // The text for type 5 ends in a blank and the other does not, which matters to anyone comparing
  // messages.
  if (li < 0) return Error::Invalid(r.type == 5 ? "不是系统支持的语言类型! " : "不是系统支持的语言类型!");
  const Texts& t = SharedTexts();
  ActivateTexts a = TextsFor(r, li);
  Fields f{{"UiHello", a.hello}, {"UiContent", a.content}, {"URL", r.url}, {"ButtonName", a.button},
           {"UiNorvane", a.footer}};
  std::string path;
  // The same string travels under a different key depending on the template: UiDescription for
  // template3.html, UiWarning for template_url.html. Key and template must therefore be changed
  // together.
  if (r.type == 5) {
    f["UiDescription"] = a.warning_or_desc;
    path = t.TemplatePath("mail_notify", "template3.html");
  } else {
    f["UiWarning"] = a.warning_or_desc;
    path = t.TemplatePath("mail_activate", "template_url.html");
  }
  // An empty address still makes a list of one element; AssembleMail recognises that case and
  // answers with the text given here.
  return AssembleMail(path, f, a.subject, {r.email}, "收件人不允许为空!");
}

utils::Status ExecMailActivate(const MailActivate& r) {
  TLOG_NOTICE << r.email << ": 开始发送邮件通知，请稍后。。。";
  auto mc = InitMailActivate(r);
  // An assembly error is turned into a Status, so it shares the logging and return path of a
  // failed delivery.
  utils::Status st = mc.ok() ? MailConfig().SendMail(*mc) : utils::Status(mc.error());
  if (!st.ok()) {
    TLOG_ERROR << r.email << ": ExecMailActivate, " << st.error().message;
    return st;
  }
  TLOG_NOTICE << r.email << ": 邮件通知，已经发送成功!";
  return {};
}

}  // namespace tarni::notification::models
