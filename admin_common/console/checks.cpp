/*
 * Tests passwords, emails and public paths, and answers the captcha and picture requests. The
 * captcha handlers share no state here: the id that NewCaptcha hands out comes back to
 * CaptchaImage for the picture and to VerifyCaptcha with the answer. The handlers stop at the
 * first failed step and answer with its error.
 */
#include "admin_common/console/checks.h"

#include <cctype>
#include <regex>

#include "admin_common/console/frame.h"
#include "admin_common/console/pictures.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/appkit/captcha/image.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

bool PasswordCharsOk(std::string_view pw) {
  static constexpr std::string_view kExtra = "~!@#%&_<>,/|{}\\.+$*()^?[]";
  if (pw.empty()) return false;
  for (char ch : pw) {
    auto u = static_cast<unsigned char>(ch);
    // The bound of 128 keeps letters to ASCII whatever the locale says, so the bytes of a
    // multi-byte UTF-8 character are refused.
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
  // The length is tested first to bound the work of the regex match, whose cost grows with the
  // input.
  if (email.size() > 512) return false;
  return std::regex_match(email.begin(), email.end(), re);
}

std::string Trim(std::string_view s) {
  // `b` and `e` close in from both ends: "  a b " gives 2 and 5, hence "a b". Text of spaces alone
  // makes them meet and gives an empty string.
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

utils::Result<bool> CaptchaRight(const std::string& id, const std::string& answer) {
  auto ok = appkit::captcha::VerifyString(id, answer);
  if (!ok.ok()) TLOG_ERROR << "[captcha] verify: " << ok.error().message;
  return ok;
}

void VerifyCaptcha(utils::http::Context& c, const ErrorTable& errors, const ConsoleError& wrong) {
  Body b;
  if (!BindOrAnswer(c, errors, &b)) return;
  std::string id, value;
  if (!b.Text("captcha_id", &id) || !b.Text("captcha_value", &value))
    return WriteError(c, errors(kInvalidParam));
  auto right = CaptchaRight(id, value);
  // A failed check holds no value, so it must be handled before `*right` is read; it also keeps a
  // store failure apart from a wrong answer.
  if (!right.ok()) return WriteError(c, errors(kDatabase).With(right.error().message));
  if (!*right) return WriteError(c, wrong);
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

bool IsPublicPath(const std::string& path, const std::string& prefix, std::initializer_list<const char*> exact) {
  for (const char* e : exact)
    if (path == prefix + e) return true;
  // With the prefix "/x", "/x/captcha/image/7" is public, but "/x/captcha/image/" has no id and
  // "/x/captcha/image/7/8" has a segment too many.
  std::string img = prefix + "/captcha/image/";
  return path.size() > img.size() && path.compare(0, img.size(), img) == 0 &&
         path.find('/', img.size()) == std::string::npos;
}

void UploadPicture(utils::http::Context& c, const ErrorTable& errors, const std::string& pic_path,
                   const std::string& stem) {
  Body b;
  if (!BindOrAnswer(c, errors, &b)) return;
  const UploadedFile* f = b.File("pic");
  if (!f) return WriteError(c, errors(kInvalidParam).With("http: no such file"));
  std::string type;
  // The type takes part in choosing the folder, so it is validated before PlacePicture sees it.
  if (!b.Text("pic_type", &type) || !ValidPicType(type)) return WriteError(c, errors(kInvalidParam));
  if (pic_path.empty()) return WriteError(c, errors(kInternal).With("the picture directory is not configured"));
  PicPlace place = PlacePicture(pic_path, type, stem, f->filename);
  if (auto st = StorePicture(place.folder, place.name, f->data); !st.ok()) {
    TLOG_ERROR << "[UploadPic] " << st.error().message;
    return WriteError(c, errors(kInternal).With(st.error().message));
  }
  // The upload itself is published when no upright copy could be made.
  auto published = UploadRotate(place.folder, place.name).second;
  // The answer carries the published prefix and the name UploadRotate gave back, not the folder on
  // disk.
  WriteJson(c, {{"path", place.published_prefix + published}});
}

}  // namespace tarni::admin::console
