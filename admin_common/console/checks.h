#pragma once
// Input rules both consoles apply and the captcha routes they share.
#include <initializer_list>
#include <string>
#include <string_view>

#include "admin_common/console/errors.h"
#include "utils/utils/http/server.h"
#include "utils/utils/status/status.h"

namespace tarni::admin::console {

// Letters, digits and ~ ! @ # % & _ < > , / | { } \ . + $ * ( ) ^ ? [ ]
bool PasswordCharsOk(std::string_view pw);
// Length in characters (UTF-8), not bytes.
size_t CharCount(std::string_view s);
// "^[a-zA-Z0-9\._-]+@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$"
bool EmailOk(std::string_view email);
std::string Trim(std::string_view s);

// GET "/captcha": {"captcha_id"}.
void NewCaptcha(utils::http::Context& c, const ErrorTable& errors);
// POST "/captcha": a right answer 200; a wrong one `wrong` (either way it is used up).
void VerifyCaptcha(utils::http::Context& c, const ErrorTable& errors, const ConsoleError& wrong);
// GET "/captcha/image/:id": the 240 x 60 PNG.
void CaptchaImage(utils::http::Context& c, const ErrorTable& errors);
// A right answer to a stored captcha, used up; the Redis error when the
// captcha store could not be asked (never a wrong answer).
utils::Result<bool> CaptchaRight(const std::string& id, const std::string& answer);

// True for `prefix` + one of `exact`, or `prefix` + "/captcha/image/" + one segment.
bool IsPublicPath(const std::string& path, const std::string& prefix, std::initializer_list<const char*> exact);

// POST "/pic": the multipart part "pic" stored below `pic_path` as
// "<stem>_<name>" in the folder of its "pic_type", then its upright copy;
// answers {"path": the published path}. An unset picture folder or a failed
// store answers 500/100 (a failed store leaves no partial file).
void UploadPicture(utils::http::Context& c, const ErrorTable& errors, const std::string& pic_path,
                   const std::string& stem);

}  // namespace tarni::admin::console
