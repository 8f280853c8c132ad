/*
 * Keeps a count per identity in Redis. Counting and taking back each run as one script, which
 * Redis executes without letting other commands in between. The functions build the same key from
 * the identity, so a caller has to use one SignInIdentity result for the whole attempt. Only
 * CountSignIn hands a failure to its caller; after the other two the sign-in simply goes on.
 */
#include "manager/app/sign_in_counter.h"

#include "manager/app/web.h"
#include "manager/models/keys.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::manager::app {

namespace cache = appkit::cache;

namespace {

// INCR, and the lifetime for a counter that has none (a new one).
constexpr const char* kCount =
    "local n = redis.call('INCR', KEYS[1]) "
    "if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "return n";
// DECR of a counter that exists and is above 0.
constexpr const char* kUncount =
    "local n = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if n and n > 0 then return redis.call('DECR', KEYS[1]) end "
    "return 0";

}  // namespace

std::string SignInIdentity(const UserInfoEx* user, const std::string& account, const std::string& email) {
  // A user that was found decides the name, whatever was typed.
  if (user != nullptr) return user->account.empty() ? user->email : user->account;
  return account.empty() ? email : account;
}

Result<long long> CountSignIn(const std::string& identity) {
  auto pool = cache::Get();
  if (!pool) return Error{ErrorKind::kClosed, 0, "no Redis pool"};
  // The "1" tells EVAL that one key follows; the lifetime after it becomes ARGV[1].
  auto n = pool->Do(
      {"EVAL", kCount, "1", keys::LoginErrorCount(identity), std::to_string(kLoginErrorSeconds)});
  if (!n.ok()) {
    APPLOG_ERROR("counting a sign-in of " << identity << " failed: " << n.error().message);
    return n.error();
  }
  return n->integer;
}

void UncountSignIn(const std::string& identity) {
  auto pool = cache::Get();
  if (!pool) return;
  auto n = pool->Do({"EVAL", kUncount, "1", keys::LoginErrorCount(identity)});
  if (!n.ok()) APPLOG_ERROR("taking back a sign-in count of " << identity << " failed: " << n.error().message);
}

void ForgetSignIns(const std::string& identity) {
  if (auto st = cache::DoDel(keys::LoginErrorCount(identity)); !st.ok())
    APPLOG_ERROR("clearing the sign-in error count of " << identity << ": " << st.error().message);
}

}  // namespace tarni::manager::app
