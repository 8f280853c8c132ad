#pragma once
// Input rules both consoles apply and the captcha routes they share.
#include <string>
#include <string_view>

#include "admin_common/console/errors.h"
#include "utils/utils/http/server.h"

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
// A right answer to a stored captcha, used up.
bool CaptchaRight(const std::string& id, const std::string& answer);

}  // namespace tarni::admin::console
