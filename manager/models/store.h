#pragma once
// The manager data layer: its operations over the platform database and the
// manager's Redis (appkit::cache, initialised by the program).
//
// Every look-up answers "absent" and "failed" apart: Result<std::optional<T>>
// (or Result<bool>, Result<code>) whose error is a failed store, never a
// refusal. Records kept in the database are read through caches with fixed
// lifetimes: a failed cache read falls back to the table and a failed cache
// write is only logged, since the table's answer is right. Records that live
// only in Redis (sessions, client bindings, identity codes, download links)
// fail with Redis. Dropping a cached copy after a change reports its
// failure: a copy left in place would keep answering the old record.
//
//   auto h = appkit::db::OpenDB(source, 3600, 100, 10);
//   manager::Store md(*h);
//   auto who = md.DoAuth(1, token);
//   if (!who.ok()) ... 5xx: Redis failed
//   else if (!who->has_value()) ... not signed in
//
// Password digests leave the layer only through GetUserInfoByEmailNoCache
// (the sign-in check); no cached record and no log line holds one.
#include "manager/models/store_accounts.h"
#include "manager/models/store_base.h"
#include "manager/models/store_config.h"
#include "manager/models/store_groups.h"
#include "manager/models/store_log.h"
#include "manager/models/store_members.h"
#include "manager/models/store_quota.h"
#include "manager/models/store_sessions.h"
#include "manager/models/store_settings.h"
#include "manager/models/store_workspaces.h"

namespace tarni::manager {

// The whole data layer: one object whose operations are declared by area,
// one header each (store_<area>.h). An area's sources include only the
// headers of the areas they call (through StoreAreas), so a change to one
// area's declarations rebuilds those sources and the users of Store, not
// the other areas.
class Store final : public SessionStore,
                    public ActivityLogStore,
                    public AccountStore,
                    public QuotaStore,
                    public ConfigStore,
                    public WorkspaceStore,
                    public MemberStore,
                    public GroupStore,
                    public SettingsStore {
 public:
  struct Options {
    size_t log_queue = 1000;  // activity-log rows waiting at most; more are dropped (counted, logged)
  };
  // `admin` is the administration database (system operators); may be null.
  explicit Store(appkit::db::Handle db, appkit::db::Handle admin = nullptr);
  Store(appkit::db::Handle db, appkit::db::Handle admin, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

}  // namespace tarni::manager
