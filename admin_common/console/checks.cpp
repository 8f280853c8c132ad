#include "admin_common/console/checks.h"

#include <cctype>
#include <regex>

#include "admin_common/console/frame.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/appkit/captcha/image.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

bool PasswordCharsOk(std::string_view pw) {
  static constexpr std::string_view kExtra = "~!@#%&_<>,/|{}\\.+$*()^?[]";
  if (pw.empty()) return false;
  for (char ch : pw) {
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) && u < 128) continue;
    if (kExtra.find(ch) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

bool EmailOk(std::string_view email) {
  static const std::regex re(R"(^[a-zA-Z0-9._-]+@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$)");
  if (email.size() > 512) return false;
  return std::regex_match(email.begin(), email.end(), re);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void NewCaptcha(utils::http::Context& c, const ErrorTable& errors) {
  auto id = appkit::captcha::NewLen(4);
  if (!id.ok()) return WriteError(c, errors(kInternal).With(id.error().message));
  WriteJson(c, {{"captcha_id", *id}});
}

bool CaptchaRight(const std::string& id, const std::string& answer) {
  auto ok = appkit::captcha::VerifyString(id, answer);
  if (!ok.ok()) {
    TLOG_ERROR << "[captcha] verify: " << ok.error().message;
    return false;
  }
  return *ok;
}

void VerifyCaptcha(utils::http::Context& c, const ErrorTable& errors, const ConsoleError& wrong) {
  Body b;
  if (!BindOrAnswer(c, errors, &b)) return;
  std::string id, value;
  if (!b.Text("captcha_id", &id) || !b.Text("captcha_value", &value))
    return WriteError(c, errors(kInvalidParam));
  if (!CaptchaRight(id, value)) return WriteError(c, wrong);
  WriteEmpty(c);
}

void CaptchaImage(utils::http::Context& c, const ErrorTable& errors) {
  const std::string& id = c.req.Param("id");
  if (id.empty()) return WriteError(c, errors(kInvalidParam));
  auto png = appkit::captcha::ImagePng(id);
  if (!png.ok()) {
    TLOG_ERROR << "[captcha] image: " << png.error().message;
    return WriteFrameworkError(c, 500);
  }
  c.Text(200, *png, "image/png");
}

}  // namespace tarni::admin::console
