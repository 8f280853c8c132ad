// The company storage check against stand-in zones that verify the zone
// token, and a stand-in notification route that records the mails.
#include <gmock/gmock.h>

#include <map>
#include <mutex>

#include "manager/app/storage_cron.h"
#include "manager/app/tests/manager_env.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::manager::testing {
namespace {

namespace http = utils::http;
namespace json = utils::json;
using namespace app;

constexpr const char* kKey = "svc-key-for-storage-check";
constexpr const char* kSalt = "salt-of-the-zone-tokens";
constexpr const char* kCode = "mgr-code-1";

// Zones by id, all on one server: the token's audience names the zone, whose
// key must have signed it; each zone answers its configured size.
class ZonesStandIn {
 public:
  ZonesStandIn() {
    http::Router r;
    r.GET("/zone/api/v1/get_archive_storage_size", {[this](http::Context& c) {
            std::lock_guard lk(mu_);
            const std::string& head = c.req.Header("Authorization");
            const std::string token = head.rfind("Bearer ", 0) == 0 ? head.substr(7) : "";
            auto claims = utils::jwt::ParseHS256(token);
            auto aud = claims.ok() ? utils::jwt::SingleAudience(*claims) : std::nullopt;
            auto zone = aud ? zones_.find(*aud) : zones_.end();
            if (zone == zones_.end() || !utils::jwt::VerifyHS256(token, std::string(kSalt) + zone->second.key).ok() ||
                !(*claims)["aud"].is_array() || (*claims)["iss"] != kCode) {
              ++refused_;
              return c.Json(401, R"({"errno":101})");
            }
            json::Value body = json::Value::parse(c.req.body, nullptr, false);
            asked_[zone->first].push_back(body.is_object() ? body["workspace_ids"] : json::Value());
            c.Json(200, std::to_string(zone->second.size));
          }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(srv_->Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  void Set(const std::string& zone_id, const std::string& key, int64_t size) {
    std::lock_guard lk(mu_);
    zones_[zone_id] = {key, size};
  }
  std::vector<json::Value> Asked(const std::string& zone_id) {
    std::lock_guard lk(mu_);
    return asked_[zone_id];
  }
  int Refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }

 private:
  struct Zone {
    std::string key;
    int64_t size = 0;
  };
  std::mutex mu_;
  std::map<std::string, Zone> zones_;
  std::map<std::string, std::vector<json::Value>> asked_;
  int refused_ = 0;
  std::unique_ptr<http::Server> srv_;
};

class StorageCheck : public MdTest {
 protected:
  void SetUp() override {
    MdTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("INSERT INTO server_config (version, tarni_manager_code, update_at) VALUES ('1', ?, UTC_TIMESTAMP())", {kCode});
  }
  std::string Company(const std::string& name, int64_t quota, int64_t archive_quota) {
    std::string id = NewId();
    Sql("INSERT INTO company (id, name, storage_quota, archive_storage_quota) VALUES (?, ?, ?, ?)",
        {id, name, quota, archive_quota});
    return id;
  }
  std::string Admin(const std::string& company, const std::string& name, const std::string& language) {
    std::string id = NewId();
    Sql("INSERT INTO user (user_id, user_name, email, account, company_id, company_role, language, password) "
        "VALUES (?, ?, ?, ?, ?, 2, ?, '')",
        {id, name, name + "@mail.test", name + id, company, language});
    return id;
  }
  // A zone served by the stand-in with this key and archive size.
  std::string Zone(const std::string& key, int64_t size, const std::string& stored_key = "") {
    std::string id = NewId();
    Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'z', ?, ?, 0)",
        {id, zones_.Url(), stored_key.empty() ? key : stored_key});
    zones_.Set(id, key, size);
    return id;
  }
  std::string Workspace(const std::string& company, const std::string& zone, int64_t quota) {
    std::string id = NewId();
    Sql("INSERT INTO project (id, name, zone_id, company_id, storage_quota) VALUES (?, 'w', ?, ?, ?)",
        {id, zone, company, quota});
    return id;
  }
  // An archived file of the workspace in the platform's own storage rows.
  void StoredFile(const std::string& ws, int64_t size) {
    std::string file = NewId();
    Sql("INSERT INTO file (id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size) "
        "VALUES (?, ?, 'f', '/f', 0, ?, ?, 1, ?)",
        {file, ws, size, size, size});
    Sql("INSERT INTO storage_file (file_id, path, size) VALUES (?, '/a/f', ?)", {file, size});
  }
  // A near-line package of the workspace.
  void Package(const std::string& ws, int64_t size) {
    std::string pkg = NewId();
    Sql("INSERT INTO package (id, title, project_id, size, is_deleted) VALUES (?, 't', ?, ?, 0)", {pkg, ws, size});
    Sql("INSERT INTO package_job (id, package_id, operation, user_id) VALUES (?, ?, 1, ?)", {NewId(), pkg, NewId()});
  }
  StorageCron Cron() {
    StorageCronOptions o;
    o.store = &md();
    o.notification_url = notes_.Url();
    o.service_key = kKey;
    o.zone_token_salt = kSalt;
    o.threshold_percent = 90;
    o.lock_key = lock_key_;
    return StorageCron(o);
  }
  static void Forget(int type, const std::string& company) {
    ASSERT_TRUE(appkit::cache::DoDel(StorageNoticeKey(type, company)).ok());
  }

  // The tests of this binary run in parallel: a lock of each test's own.
  const std::string lock_key_ = std::string(kStorageCronLock) + "_" + NewId();
  ZonesStandIn zones_;
  NotificationStandIn notes_{kKey};
};

TEST_F(StorageCheck, ArchiveUseFromEachZoneAndOneMailPerThresholdAndDay) {
  // Acme: archive 300 (zone without index: its stored files) + 650 + 0 of
  // 1000 = 95 %, allocated 950 of 1000 = 95 %, near-line 200 = 20 %.
  const std::string acme = Company("Acme", 1000, 1000);
  const std::string ann = Admin(acme, "Ann", "zh-cn");
  const std::string no_index = Zone("zone-key-one-0123456", -1);
  const std::string indexed = Zone("zone-key-two-0123456", 650);
  const std::string empty = Zone("zone-key-three-01234", 0);
  const std::string w1 = Workspace(acme, no_index, 500);
  const std::string w2 = Workspace(acme, indexed, 450);
  const std::string w3 = Workspace(acme, empty, 0);
  StoredFile(w1, 120);
  StoredFile(w1, 180);
  StoredFile(w2, 999999);  // in the indexed zone: the zone's answer counts, not this row
  Package(w1, 200);
  // Calm: well below the threshold everywhere.
  const std::string calm = Company("Calm", 1000, 1000);
  Admin(calm, "Carl", "en");
  Workspace(calm, empty, 100);
  // Forged: its zone's stored key is not the zone's own, so the zone refuses
  // the token and the archive figure stays unknown: no mail from it.
  const std::string forged = Company("Forged", 1000, 10);
  Admin(forged, "Fay", "en");
  Workspace(forged, Zone("zone-key-real-012345", 1000000, "zone-key-other-01234"), 0);
  // No quota: not looked at.
  Workspace(Company("Free", 0, 1000), indexed, 5000);

  StorageCron cron = Cron();
  cron.RunOnce();
  auto mails = notes_.Take();
  ASSERT_EQ(mails.size(), 2u) << json::Value(mails).dump();
  std::map<int, json::Value> by_type;
  for (const auto& m : mails) by_type[m["type"].get<int>()] = m;
  ASSERT_TRUE(by_type.count(5) && by_type.count(6));
  EXPECT_EQ(by_type[6]["email"], "Ann@mail.test");
  EXPECT_EQ(by_type[6]["language"], "zh-cn");
  EXPECT_EQ(by_type[6]["para"], (json::Value{"Ann", "Acme", "20", "95"}));
  EXPECT_EQ(by_type[5]["para"], (json::Value{"Ann", "Acme", "95"}));
  EXPECT_EQ(zones_.Refused(), 1);
  EXPECT_EQ(zones_.Asked(no_index), (std::vector<json::Value>{json::Value{w1}}));
  EXPECT_EQ(zones_.Asked(indexed), (std::vector<json::Value>{json::Value{w2}}));
  auto asked_empty = zones_.Asked(empty);
  ASSERT_EQ(asked_empty.size(), 2u);  // Acme's and Calm's workspaces, one call each
  EXPECT_EQ(asked_empty[0].size(), 1u);

  // The same day: no repeat. Once the mark is gone, the mail comes again.
  cron.RunOnce();
  EXPECT_TRUE(notes_.Take().empty());
  Forget(6, acme);
  cron.RunOnce();
  mails = notes_.Take();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["type"], 6);

  // A mail that could not be delivered is tried again at the next run.
  Forget(5, acme);
  notes_.Fail(true);
  cron.RunOnce();
  EXPECT_EQ(notes_.Take().size(), 1u);
  notes_.Fail(false);
  cron.RunOnce();
  mails = notes_.Take();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["type"], 5);
  Forget(5, acme);
  Forget(6, acme);
}

TEST_F(StorageCheck, ARunHeldElsewhereDoesNothing) {
  const std::string acme = Company("Acme", 100, 0);
  Admin(acme, "Ann", "en");
  Workspace(acme, Zone("zone-key-one-0123456", 0), 100);
  auto held = appkit::cache::LockStart(lock_key_, 30, 1);
  ASSERT_TRUE(held.ok());
  Cron().RunOnce();
  EXPECT_TRUE(notes_.Take().empty());
  ASSERT_TRUE(appkit::cache::LockEnd(lock_key_, *held).ok());
  Cron().RunOnce();
  auto mails = notes_.Take();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["type"], 5);
  EXPECT_EQ(mails[0]["language"], "en");
  Forget(5, acme);
}

}  // namespace
}  // namespace tarni::manager::testing
