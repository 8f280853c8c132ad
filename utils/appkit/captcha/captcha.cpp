/*
 * Creates numeric captchas, keeps them in Redis and checks answers against them. NewLen draws an
 * identifier and digits, and StoreRedis::Set writes the digits as base64 inside a JSON object with
 * an expiry. Both verify functions refuse a malformed identifier, load the digits and hand the
 * result to Check; they differ in that VerifyString removes the entry while reading it and
 * VerifyStringNODel leaves it. No captcha state is held in the process.
 */
#include "utils/appkit/captcha/captcha.h"

#include <sys/random.h>

#include <cstring>
#include <source_location>

#include <nlohmann/json.hpp>

#include "utils/appkit/cache/cache.h"

namespace tarni::appkit::captcha {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of three bytes becomes four characters, with '=' for missing bytes. The digits {1, 2}
// give v = 0x010200, hence indexes 0, 16 and 8, and the text "AQI=".
std::string Base64(const std::vector<unsigned char>& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kB64[v & 63] : '=');
  }
  return out;
}

bool Unbase64(const std::string& in, std::vector<unsigned char>* out) {
  // Empty text passes and decodes to no bytes; Matches later refuses an empty list.
  if (in.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      if (c == '=') {
        // Padding is accepted only in the last group and only in its third or fourth place.
        if (i + 4 != in.size() || j < 2) return false;
        d = 0;
        ++pad;
      } else {
        if (pad) return false;
        const char* p = std::strchr(kB64, c);
        // strchr also finds the terminating zero of kB64, so a zero character needs its own test.
        if (!p || c == '\0') return false;
        d = static_cast<int>(p - kB64);
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out->push_back(static_cast<unsigned char>(v >> 16));
    // Each '=' drops one byte: "AQI=" has pad 1 and yields 1 and 2.
    if (pad < 2) out->push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

void RandomBytes(unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    // An interrupted call returns -1 and is repeated; a short read only advances got.
    if (r <= 0) continue;
    got += static_cast<size_t>(r);
  }
}

// A uniform value below `bound` (bound <= 256) from the system's random source.
unsigned UniformByte(unsigned bound) {
  // Largest multiple of bound that fits in 256. For 10 it is 250: bytes 250 to 255 are drawn
  // again, since keeping them would make 0 to 5 more likely. A bound of 0 would divide by zero.
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char b;
    RandomBytes(&b, 1);
    if (b < limit) return b % bound;
  }
}

std::string Key(const std::string& id) {
  return std::string(kKeyPrefix) + id;
}

// Stored digits are values 0 to 9 while the answer holds characters, so '0' is subtracted first.
// Differences are gathered with OR, so a wrong digit does not end the loop early: {4, 2} against
// "43" leaves 2 ^ 3 = 1 and fails.
bool Matches(const std::vector<unsigned char>& stored, const std::string& answer) {
  if (stored.empty() || stored.size() != answer.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    char c = answer[i];
    if (c < '0' || c > '9') return false;
    diff |= static_cast<unsigned>(stored[i] ^ static_cast<unsigned char>(c - '0'));
  }
  return diff == 0;
}

}  // namespace

bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

Status StoreRedis::Set(const std::string& id, const std::vector<unsigned char>& digits) {
  if (!ValidId(id)) return Error::Invalid("captcha: invalid identifier");
  if (digits.empty()) return Error::Invalid("captcha: no digits");
  // Matches accepts only '0' to '9', so a larger value could never be answered.
  for (unsigned char d : digits)
    if (d > 9) return Error::Invalid("captcha: digit out of range");
  nlohmann::json j = {{"Img", Base64(digits)}};
  return cache::DoSetJson(Key(id), j, kExpirySeconds);
}

namespace {

// The digits of a stored {"Img": "<base64>"} value; kProtocol when it is not one.
Result<std::vector<unsigned char>> DigitsOf(const Result<nlohmann::json>& j) {
  if (!j.ok()) return j.error();
  // The order matters: operator[] on a const JSON object requires the key to exist, so contains
  // has to come first.
  if (!j->is_object() || !j->contains("Img") || !(*j)["Img"].is_string())
    return Error::Make(ErrorKind::kProtocol, "captcha: stored value has no Img text");
  std::vector<unsigned char> digits;
  if (!Unbase64((*j)["Img"].get<std::string>(), &digits))
    return Error::Make(ErrorKind::kProtocol, "captcha: stored Img is no base64");
  return digits;
}

// Reads and deletes the captcha in one command, so that of several checks of
// one identifier running at once only one can see the digits.
Result<std::vector<unsigned char>> Take(const std::string& id) {
  auto pool = cache::Get();
  if (!pool) return Error::Make(ErrorKind::kUnavailable, "redis: no pool");
  // With a separate GET and DEL, two checks could both read the digits before either deleted them.
  auto r = pool->Do({"GETDEL", Key(id)});
  if (!r.ok()) {
    cache::LogErr(r.error().message, std::source_location::current());
    return r.error();
  }
  if (r->IsNil()) return Error::NotFound("captcha: no such captcha");
  // The false argument makes bad text give a discarded value instead of an exception. The key is
  // already deleted by then.
  auto j = nlohmann::json::parse(r->str, nullptr, false);
  if (j.is_discarded()) {
    cache::LogErr("decode: invalid JSON value", std::source_location::current());
    return Error::Make(ErrorKind::kProtocol, "decode: invalid JSON value");
  }
  return DigitsOf(j);
}

// A missing, expired or unreadable captcha answers false; a Redis failure is
// the caller's error.
Result<bool> Check(const Result<std::vector<unsigned char>>& stored, const std::string& answer) {
  if (stored.ok()) return Matches(*stored, answer);
  if (stored.error().Is(ErrorKind::kNotFound) || stored.error().Is(ErrorKind::kProtocol)) return false;
  return stored.error();
}

}  // namespace

Result<std::vector<unsigned char>> StoreRedis::Get(const std::string& id, bool /*clear*/) {
  if (!ValidId(id)) return Error::Invalid("captcha: invalid identifier");
  return DigitsOf(cache::DoGetJson(Key(id)));
}

StoreRedis& SR() {
  // Built on first use, which C++ makes thread-safe, so calling InitCaptcha beforehand is
  // optional.
  static StoreRedis store;
  return store;
}

void InitCaptcha() {
  (void)SR();
}

Result<std::string> NewLen(int digits) {
  if (digits <= 0 || digits > 64) return Error::Invalid("captcha: digits out of range");
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  // 62 is the length of kAlnum, and all its characters satisfy ValidId.
  for (int i = 0; i < 20; ++i) id.push_back(kAlnum[UniformByte(62)]);
  std::vector<unsigned char> d(static_cast<size_t>(digits));
  for (auto& x : d) x = static_cast<unsigned char>(UniformByte(10));
  // The identifier is returned only once its digits are stored.
  if (Status st = SR().Set(id, d); !st.ok()) return st.error();
  return id;
}

Result<bool> VerifyString(const std::string& id, const std::string& answer) {
  if (!ValidId(id)) return false;
  return Check(Take(id), answer);  // deleted whatever the answer
}

Result<bool> VerifyStringNODel(const std::string& id, const std::string& answer) {
  // Without this test Get would report kInvalidArgument, which Check passes on as an error instead
  // of false.
  if (!ValidId(id)) return false;
  return Check(SR().Get(id, false), answer);
}

}  // namespace tarni::appkit::captcha
