// The console's zones: creation, change and deletion, under the lock of
// the zone table.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "manager/app/console_kit.h"
#include "manager/models/keys.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/json/json.h"
#include "utils/utils/lock/redis_lock.h"

namespace tarni::manager::app {
namespace {

// The lock of the zone table, shared by every manager process: zone
// creations and edits hold it from the test that the host and the key are
// free until the zone is stored, so two of them cannot both find one host
// free. Short pauses between tries: a holder keeps it for two statements.
// Released when the holder goes (a failed release is logged by the lock).
class ZonesLock {
 public:
  static Result<std::unique_ptr<ZonesLock>> Take() {
    auto pool = cache::Get();
    if (!pool) return Error{ErrorKind::kClosed, 0, "no Redis pool"};
    auto lock = std::make_unique<utils::lock::RedisLock>(
        pool, keys::LockZones(), utils::lock::MutexOptions{.tries = 500, .retry_delay = std::chrono::milliseconds(20), .stop_on_store_error = true});
    if (auto st = lock->Lock(); !st.ok()) return st.error();
    return std::unique_ptr<ZonesLock>(new ZonesLock(std::move(lock)));
  }
  ~ZonesLock() { (void)lock_->Unlock(); }

 private:
  explicit ZonesLock(std::unique_ptr<utils::lock::RedisLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<utils::lock::RedisLock> lock_;
};

// A zone record as the consoles send it, checked: 0 or the error number.
int CheckZoneFields(const std::optional<std::string>& name, const std::optional<std::string>& host,
                    const std::optional<std::string>& description, const std::optional<std::string>& secret_key,
                    const std::optional<int64_t>& zone_type) {
  if (name && !CharsIn(*name, 1, 50)) return kErrBadParam;
  if (host && !CharsIn(*host, 1, 50)) return kErrBadParam;
  if (description && description->size() > 100) return kErrBadParam;
  if (secret_key && (secret_key->size() < kMinZoneKeyBytes || !CharsIn(*secret_key, 1, 50))) return kErrBadParam;
  if (zone_type && (*zone_type < 0 || *zone_type > 2)) return kErrBadParam;
  return 0;
}

class Zones : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

  void CreateZone(http::Context& c) {
    CreateZonePrivateReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.name = Trim(req.name);
    req.host = Trim(req.host);
    if (int e = CheckZoneFields(req.name, req.host, req.description, req.secret_key, req.zone_type); e != 0)
      return Fail(c, 400, e);
    auto held = ZonesLock::Take();
    if (!held.ok()) {
      APPLOG_ERROR("POST zone: the zones' lock: " << held.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    auto taken = store().ChkZoneTaken("", req.host, req.secret_key);
    if (!taken.ok()) {
      APPLOG_ERROR("POST zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto zone = store().SaveZonePrivate(req);
    if (!zone.ok()) return Fail(c, 500, kErrZoneStore);
    // A new id has no cached record; an old miss cannot name it either.
    Done(c);
  }

  void EditZone(http::Context& c) {
    SetZonePrivateReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.zone_id = c.req.Param("id");
    if (req.name) req.name = Trim(*req.name);
    if (req.host) req.host = Trim(*req.host);
    if (int e = CheckZoneFields(req.name, req.host, req.description, req.secret_key, req.zone_type); e != 0)
      return Fail(c, 400, e);
    auto held = ZonesLock::Take();
    if (!held.ok()) {
      APPLOG_ERROR("PUT zone: the zones' lock: " << held.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    // The stored row, not the cache: the key check must see the current one.
    // The cached record (and key) goes before the change and after it: the
    // transfer service checks zones through it.
    if (auto st = cache::DoDel(keys::ZoneA(req.zone_id)); !st.ok()) return Fail(c, 500, kErrZoneStore);
    auto read = store().GetZoneA(req.zone_id);
    if (!read.ok()) return Fail(c, 500, kErrZoneStore);
    auto& stored = *read;
    if (!stored) return Fail(c, 400, kErrBadParam);
    auto taken = store().ChkZoneTaken(req.zone_id, req.host.value_or(stored->host),
                                      req.secret_key.value_or(stored->secret_key));
    if (!taken.ok()) {
      APPLOG_ERROR("PUT zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto st = store().UpdateZonePrivate(req);
    // The transfer service reads the zone (and its key) through this cache.
    auto dropped = cache::DoDel(keys::ZoneA(req.zone_id));
    if (!st.ok()) {
      APPLOG_ERROR("PUT zone: " << st.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (!dropped.ok()) return Fail(c, 500, kErrZoneStore);
    Done(c);
  }

  void DeleteZone(http::Context& c) {
    const std::string zone_id = c.req.Param("id");
    // The cached record (with the zone's key) is dropped twice. This first
    // drop is a check that Redis can drop it: a Redis that cannot refuses the
    // deletion before the row goes, since the record would keep a deleted
    // zone alive. RemoveZone drops it again after its commit, for a record a
    // reader cached again in between.
    if (auto st = cache::DoDel(keys::ZoneA(zone_id)); !st.ok()) return Fail(c, 500, kErrZoneStore);
    // The workspace check and the deletion are one transaction on the zone
    // row, which workspace creations lock too.
    auto removed = store().RemoveZone(zone_id);
    if (!removed.ok()) {
      APPLOG_ERROR("DELETE zone: deletion refused: " << removed.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (!*removed) return Fail(c, 400, kErrZoneInUse);
    Done(c);
  }

};

}  // namespace

void InstallZoneRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto zones = std::make_shared<Zones>(d);
  priv.POST("/zone", Bind(zones, &Zones::CreateZone));
  priv.PUT("/zone/:id", Bind(zones, &Zones::EditZone));
  priv.DELETE("/zone/:id", Bind(zones, &Zones::DeleteZone));
}

}  // namespace tarni::manager::app
