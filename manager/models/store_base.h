#pragma once
// What every area of the manager's data layer shares: the lifetimes of the
// cache families, the small result records and the handles an area works
// on (see store.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/models/records.h"
#include "utils/appkit/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::manager {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

// Lifetimes of the cache families, in seconds.
inline constexpr long long kTokenSeconds = 7200;
inline constexpr long long kActiveAppSeconds = 60;
inline constexpr long long kUserInfoSeconds = 604800;
inline constexpr long long kIdCodeSeconds = 1800;
inline constexpr long long kCompanySeconds = 600;
inline constexpr long long kZoneSeconds = 7200;
inline constexpr long long kQuotaSeconds = 300;
inline constexpr long long kProjectUsersSeconds = 7200;
inline constexpr long long kProjectsSeconds = 7200;
inline constexpr long long kProjectSeconds = 60;
inline constexpr long long kWorkspaceListSeconds = 7200;  // recipients, groups, permission lists
inline constexpr long long kProjectLogSeconds = 600;
inline constexpr long long kPkgDownloadSeconds = 604800;  // download links of "new" package events
// Ticket type that is always listed, with this full size.
inline constexpr int64_t kTicketTypeAlways = 100;
inline constexpr int64_t kTicketTypeAlwaysTraffic = 10737418240;

// The page query of the solution user list.
struct SolutionUsersQuery {
  int64_t page_size = 0, page_no = 0;
  std::string sort, name, account, email;
};

struct SolutionUsersPage {
  int64_t total = 0;
  std::vector<UserInfoEx> users;
};

// One page of a list and the length of the whole list.
template <class T>
struct Page {
  int64_t total = 0;
  std::vector<T> items;
};

// A change that also ends the user's sessions: `stored` is the change
// itself; `sessions` (meaningful once stored) whether every session and the
// client binding were ended. A change stored with sessions still live is
// not done: the caller must say so.
struct SessionsEnding {
  Status stored;
  Status sessions;
  bool ok() const { return stored.ok() && sessions.ok(); }
};

// The answer of ChkGetPermission: the code, the asking member, the target.
struct PermissionCheck {
  int code = -1;
  std::optional<UserInfo2> member, target;
};

// The texts as a set.
std::vector<std::string> genMap(const std::vector<std::string>& texts);
// `a` followed by the entries of `b` that are neither in `a` nor already appended.
std::vector<std::string> merge(std::vector<std::string> a, const std::vector<std::string>& b);

class SessionStore;
class ActivityLogStore;
class AccountStore;
class QuotaStore;
class ConfigStore;
class WorkspaceStore;
class MemberStore;
class GroupStore;
class SettingsStore;

// The areas of one store, through which an area calls another's operations
// knowing only that area's header.
struct StoreAreas {
  SessionStore* sessions = nullptr;
  ActivityLogStore* log = nullptr;
  AccountStore* accounts = nullptr;
  QuotaStore* quota = nullptr;
  ConfigStore* config = nullptr;
  WorkspaceStore* workspaces = nullptr;
  MemberStore* members = nullptr;
  GroupStore* groups = nullptr;
  SettingsStore* settings = nullptr;
};

// The handles every area works on: the platform database, the administration
// database (system operators; may be null) and the other areas of the store.
class StoreBase {
 public:
  StoreBase(const StoreBase&) = delete;
  StoreBase& operator=(const StoreBase&) = delete;

  const appkit::db::Handle& db() const { return db_; }

 protected:
  StoreBase() = default;
  StoreBase(appkit::db::Handle db, appkit::db::Handle admin, StoreAreas areas)
      : db_(std::move(db)), admin_(std::move(admin)), areas_(areas) {}

  appkit::db::Handle db_;
  appkit::db::Handle admin_;
  StoreAreas areas_;
};

}  // namespace tarni::manager
