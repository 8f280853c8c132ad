#include "company/api/failed_sign_ins.h"

#include "utils/appkit/cache/cache.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/log/log.h"

namespace tarni::company::api {

namespace {

constexpr long long kRecordSeconds = 300;
// A sign-in needs the captcha once the record counts more than this.
constexpr int kFreeAttempts = 2;

// The record's table (empty when absent or unreadable) as `rec`, and a
// writer that keeps the key's remaining lifetime (ARGV[1] seconds when it
// has none).
constexpr const char* kRead =
    "local v = redis.call('GET', KEYS[1]) "
    "local rec = {} "
    "if v then local ok, d = pcall(cjson.decode, v) if ok and type(d) == 'table' then rec = d end end "
    "local function keep(r) "
    "  local ttl = redis.call('PTTL', KEYS[1]) "
    "  if ttl > 0 then redis.call('SET', KEYS[1], cjson.encode(r), 'PX', ttl) "
    "  else redis.call('SET', KEYS[1], cjson.encode(r), 'EX', ARGV[1]) end "
    "end ";

// 1 and one more count when the record counts ARGV[2] or fewer; 0 (the
// captcha) otherwise.
const utils::cache::Script kTake(std::string(kRead) +
                                 "local n = tonumber(rec['err_cnt']) or 0 "
                                 "if n > tonumber(ARGV[2]) then return 0 end "
                                 "rec['err_cnt'] = n + 1 "
                                 "keep(rec) "
                                 "return 1");

// One count less; a record without a refusal that reaches 0 goes.
const utils::cache::Script kGiveBack(std::string(kRead) +
                                     "if not v then return 0 end "
                                     "local n = (tonumber(rec['err_cnt']) or 0) - 1 "
                                     "if n < 0 then n = 0 end "
                                     "if n == 0 and rec['errno'] == nil then redis.call('DEL', KEYS[1]) return 0 end "
                                     "rec['err_cnt'] = n "
                                     "keep(rec) "
                                     "return n");

// ARGV[2], the refusal, with the larger err_cnt of it and the record, for
// ARGV[1] seconds.
const utils::cache::Script kStore(std::string(kRead) +
                                  "local r = cjson.decode(ARGV[2]) "
                                  "local n = tonumber(rec['err_cnt']) or 0 "
                                  "if n > (tonumber(r['err_cnt']) or 0) then r['err_cnt'] = n end "
                                  "redis.call('SET', KEYS[1], cjson.encode(r), 'EX', ARGV[1]) "
                                  "return r['err_cnt']");

utils::Result<utils::cache::Reply> Run(const utils::cache::Script& script, const std::string& user_id,
                                       std::vector<std::string> args) {
  auto pool = appkit::cache::Get();
  if (!pool) return utils::Error::Make(utils::ErrorKind::kClosed, "no Redis pool");
  args.insert(args.begin(), std::to_string(kRecordSeconds));
  return script.Run(*pool, {FailedSignInKey(user_id)}, args);
}

}  // namespace

std::string FailedSignInKey(const std::string& user_id) { return "tm_lec" + user_id; }

utils::Result<bool> TakeSignInCount(const std::string& user_id) {
  auto r = Run(kTake, user_id, {std::to_string(kFreeAttempts)});
  if (!r.ok()) {
    TLOG_ERROR << "[Login] failed-sign-in record of " << user_id << ": " << r.error().message;
    return r.error();
  }
  return r->integer == 1;
}

void ReturnSignInCount(const std::string& user_id) {
  if (auto r = Run(kGiveBack, user_id, {}); !r.ok())
    TLOG_ERROR << "[Login] giving back a sign-in count of " << user_id << ": " << r.error().message;
}

utils::Status StoreWrongPassword(const std::string& user_id, const nlohmann::json& refusal) {
  auto r = Run(kStore, user_id, {refusal.dump()});
  if (!r.ok()) return r.error();
  return {};
}

void ForgetFailedSignIns(const std::string& user_id) {
  (void)appkit::cache::DoDel(FailedSignInKey(user_id));  // a failed delete is logged by the helper
}

}  // namespace tarni::company::api
