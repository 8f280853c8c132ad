#pragma once
// Sessions and client bindings, the users' sign-in states and the
// cached user records (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class SessionStore : public virtual StoreBase {
 public:
  // The user id of the live session that the token names (type 1 only),
  // renewed by the check; none when the token names no live session; an
  // error when Redis could not be asked, which is never "not signed in".
  Result<std::optional<std::string>> DoAuth(int auth_type, const std::string& token);
  // (bound, user id): whether the token is the one of the user's current
  // client binding; (false, "") for a token that is not "<user id>_<hex>".
  Result<std::pair<bool, std::string>> ChkAppActive(const std::string& token);
  // True when the user of the binding has one.
  Result<bool> ChkActiveApp(const ActiveApp& app);
  Status CacheActiveApp(const ActiveApp& app);
  // Moves the user's binding to the displaced record (ok also when there is
  // none); an error when it could not be read, moved or deleted.
  Status CacheActiveAppRemove(const std::string& user_id);
  // Binds the client unless another client (another token) holds the
  // user's binding, tested and written by one Redis script so that clients
  // binding at once cannot all find the binding free: true when bound,
  // false when bound elsewhere, the Redis error (logged) otherwise.
  Result<bool> BindActiveAppIfFree(const ActiveApp& app);
  // 1 renewed, -2 renewal failed, -4 displaced (reported once), -3 another
  // client is bound, -1 no binding.
  Result<int> DoKeepAlive(const std::string& token, const std::string& user_id);
  // False when the user has no binding to renew.
  Result<bool> DoKeepAlivePrivate(const std::string& user_id);
  Status RefreshUserLogin(const UserInfoEx& user, const LoginReq& req);
  // Sign-out: the user's user_login row gets state 0.
  Status SignOutUserLogin(const std::string& user_id);
  // Deletes every session token of the user and removes his client binding
  // (the bound client's next keep-alive is told it was displaced). An error
  // when Redis failed on the way: some sessions may then still be live.
  Status EndUserSessions(const std::string& user_id);
  // One status per id; kInvalidArgument when an id is not 24 hex digits;
  // the Redis error when the sessions or bindings could not be listed.
  Result<std::vector<UserStatus>> GetUserAppStatus(const std::vector<std::string>& user_ids);
  // The user, or none when no user has the id. A failed cache read falls
  // back to the table; only a failed table read is an error.
  Result<std::optional<UserInfoEx>> GetUserInfo(const std::string& user_id);
  Status CacheUserInfo(const UserInfoEx& user);
  Status UpdateUserInfo(const std::string& user_id, const UserReq& change);
  // Drops every cached record that shows the user; the first failure.
  Status RemoveUserInfoCache(const std::string& user_id);

 protected:
  SessionStore() = default;
};

}  // namespace tarni::manager
