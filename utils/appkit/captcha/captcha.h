#pragma once
// The captcha store: the digits of every captcha are kept in Redis for 300 s
// so that any manager instance can check an answer. Keys are
// "captcha:<identifier>"; identifiers are 1 to 64 letters and digits, and
// any other identifier is refused before Redis is touched, so a client can
// never name (or delete) another key.
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::appkit::captcha {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

inline constexpr const char* kKeyPrefix = "captcha:";
inline constexpr long long kExpirySeconds = 300;

// The stored captcha: one byte per digit, values 0 to 9. JSON: {"Img": "<base64>"}.
struct ImgBytes {
  std::vector<unsigned char> Img;
};

// True for 1 to 64 ASCII letters and digits.
bool ValidId(const std::string& id);

class StoreRedis {
 public:
  // Stores the digits under the identifier for 300 s; kInvalidArgument for an
  // invalid identifier or digits outside 0..9, or the Redis failure.
  Status Set(const std::string& id, const std::vector<unsigned char>& digits);
  // The stored digits; kNotFound when missing or expired, kInvalidArgument for
  // an invalid identifier, kProtocol for a stored value that is no captcha.
  // `clear` is accepted for the generator's interface and ignored: reading never deletes.
  Result<std::vector<unsigned char>> Get(const std::string& id, bool clear);
};

// The package's one store.
StoreRedis& SR();

// Makes the store ready (the store keeps no state of its own).
void InitCaptcha();
// A new captcha of `digits` random digits, stored; returns its identifier
// (20 letters and digits), or why storing failed.
Result<std::string> NewLen(int digits);
// Takes the captcha out of Redis (read and delete in one command) and
// compares the answer (decimal digits) with its digits: one identifier is
// answered once, also by checks running at the same time. A missing,
// expired or invalid captcha answers false; a Redis failure is an error.
Result<bool> VerifyString(const std::string& id, const std::string& answer);
// The same comparison; the captcha stays valid until it expires.
Result<bool> VerifyStringNODel(const std::string& id, const std::string& answer);

}  // namespace tarni::appkit::captcha
