// The node registry with an injected clock, on SQLite and the test Redis:
// the online boundary, offline marking with kick, storage room, and a Redis
// failure that must not overwrite a node's live state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/jwt/jwt.h"
#include "zone/service/registry.h"

namespace tarni::zone::service {
namespace {

namespace cache = utils::cache;

struct Counting : NodeWatcher {
  std::atomic<int> online{0}, keepalive{0}, offline{0};
  void OnNodeKeepalive(const Node&) override { ++keepalive; }
  void OnNodeOffline(const Node&) override { ++offline; }
  void OnNodeOnline(const Node&) override { ++online; }
};

// The real map whose reads fail on demand, as when Redis breaks between a
// node's write and the next read.
struct FlakyReads : cache::CacheStore {
  explicit FlakyReads(std::shared_ptr<cache::RedisMap> m) : map(std::move(m)) {}
  std::shared_ptr<cache::RedisMap> map;
  std::atomic<bool> fail{false};
  utils::Status Del(const std::string& k) override { return map->Del(k); }
  utils::Result<std::string> Get(const std::string& k) override {
    if (fail) return utils::Error::Make(utils::ErrorKind::kConnectionLost, "connection reset");
    return map->Get(k);
  }
  utils::Status Put(const std::string& k, const nlohmann::json& v) override { return map->Put(k, v); }
};

struct Fixture {
  tarni::testing::TempDatabase db{"sqlite3"};
  std::string hash = tarni::testing::UniqueName("zreg") + ":tarni:nodes";
  std::shared_ptr<cache::RedisPool> pool = *cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  std::atomic<int64_t> now{1'000'000};
  SideWork side{3};
  NodeManage watchers;
  Counting counting;
  std::unique_ptr<NodeRegistry> reg;
  Fixture() {
    EXPECT_TRUE(models::SyncTables(db.db()).ok());
    watchers.AddWatcher(&counting);
    reg = Make(cache::NewRedisMap(pool, hash));
  }
  ~Fixture() { (void)pool->Do({"DEL", hash}); }
  std::unique_ptr<NodeRegistry> Make(std::shared_ptr<cache::CacheStore> nodes) {
    return std::make_unique<NodeRegistry>(RegistryOptions{.db = db.shared(),
                                                          .nodes = std::move(nodes),
                                                          .keepalive_timeout = std::chrono::seconds(30),
                                                          .watchers = &watchers,
                                                          .now = [this] { return now.load(); },
                                                          .side = &side});
  }
  NodeRegistry::Registered LoggedIn() {
    msg::NodeRegisterReq r;
    r.type = "common";
    auto n = reg->Register(r, "10.0.0.1");
    EXPECT_TRUE(n.ok());
    msg::NodeLoginReq login;
    login.id = n->row.id;
    login.password = n->password;
    login.storages = {{"s3", "b", 0, 0, 100, 150}, {"fs", "d", 0, 50, 0, 0}};
    EXPECT_TRUE(reg->Login(login, n->row).ok());
    return *n;
  }
};

TEST(NodeRegistry, OnlineBoundaryAndKick) {
  Fixture f;
  auto n = f.LoggedIn();
  EXPECT_EQ(f.counting.online, 1);
  auto live = f.reg->Get(n.row.id);
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->CanSave(50, "fs"));
  EXPECT_FALSE(live->CanSave(51, "fs"));
  EXPECT_FALSE(live->CanSave(1, "s3"));  // cache used beyond its total: no room
  EXPECT_FALSE(live->CanSave(1, "nas"));

  f.now += 30;  // exactly the time-out: still online
  EXPECT_TRUE(f.reg->IsOnline(*live, true));
  EXPECT_TRUE(f.reg->Keepalive(n.row.id, std::nullopt).ok());
  EXPECT_EQ(f.counting.keepalive, 1);
  int64_t last = f.now;
  f.now += 31;
  live = f.reg->Get(n.row.id);
  EXPECT_FALSE(f.reg->IsOnline(*live, false));
  auto st = f.reg->Keepalive(n.row.id, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, utils::ErrorKind::kPermission);
  // A read with kick marks the row offline and removes the live entry.
  EXPECT_FALSE(f.reg->GetOnline(n.row.id).ok());
  f.reg->Drain();
  EXPECT_EQ(f.counting.offline, 1);
  auto row = models::GetNode(f.db.db(), n.row.id);
  EXPECT_FALSE(row->enable);
  EXPECT_EQ(row->last_update_at->time_since_epoch().count(), last);
  EXPECT_TRUE(f.pool->Do({"HGET", f.hash, n.row.id})->IsNil());
}

TEST(NodeRegistry, RedisFailureLeavesTheLiveStateAlone) {
  Fixture f;
  auto n = f.LoggedIn();
  auto before = f.pool->Do({"HGET", f.hash, n.row.id});
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(before->IsNil());
  auto flaky = std::make_shared<FlakyReads>(cache::NewRedisMap(f.pool, f.hash));
  auto broken = f.Make(flaky);
  flaky->fail = true;
  auto live = broken->Get(n.row.id);
  ASSERT_FALSE(live.ok());  // a failed live read, not a node that reads as stale
  EXPECT_EQ(live.error().kind, utils::ErrorKind::kConnectionLost);
  auto ka = broken->Keepalive(n.row.id, std::nullopt);
  ASSERT_FALSE(ka.ok());
  EXPECT_NE(ka.error().kind, utils::ErrorKind::kPermission) << "a store failure is no refusal";
  EXPECT_EQ(f.pool->Do({"HGET", f.hash, n.row.id})->str, before->str);  // nothing written over it
  flaky->fail = false;
  // The good registry still has the node online.
  EXPECT_TRUE(f.reg->IsOnline(*f.reg->Get(n.row.id), false));
}

// Several live entries in one read: each read shows the entries as they
// are now (a changed entry is read afresh), an id without an entry gets a
// new offline one, an unknown row is passed over, and a failed read is the
// store's failure.
TEST(NodeRegistry, GetManyReadsEveryEntryAsItIsNow) {
  Fixture f;
  auto a = f.LoggedIn();
  auto b = f.LoggedIn();
  auto rows = [&] {
    std::map<std::string, models::Node> m;
    for (const auto& id : {a.row.id, b.row.id}) m[id] = *models::GetNode(f.db.db(), id);
    return m;
  };
  msg::NodeInfo info;
  info.rx_bandwidth_usage = 7;
  for (uint64_t usage : {7, 9}) {
    info.rx_bandwidth_usage = usage;
    ASSERT_TRUE(f.reg->Keepalive(b.row.id, info).ok());
    auto got = f.reg->GetManyRefs({a.row.id, b.row.id}, rows);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].row.id, a.row.id);
    EXPECT_EQ((*got)[1].row.id, b.row.id);
    ASSERT_TRUE((*got)[1].live->info);
    EXPECT_EQ((*got)[1].live->info->rx_bandwidth_usage, usage);
    EXPECT_TRUE(f.reg->IsOnline((*got)[0], false));
  }
  // The entry gone: made afresh, offline; an id without a row: passed over.
  ASSERT_TRUE(f.pool->Do({"HDEL", f.hash, a.row.id}).ok());
  auto got = f.reg->GetManyRefs({a.row.id, "0123456789abcdef01234567"},
                                [] { return std::map<std::string, models::Node>{}; });
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE(f.reg->IsOnline(got->front(), false));
  EXPECT_FALSE(f.pool->Do({"HGET", f.hash, a.row.id})->IsNil());

  auto flaky = std::make_shared<FlakyReads>(cache::NewRedisMap(f.pool, f.hash));
  auto broken = f.Make(flaky);
  flaky->fail = true;
  auto failed = broken->GetManyRefs({a.row.id, b.row.id}, rows);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, utils::ErrorKind::kConnectionLost);
}

// Many entries at once, as right after every node kept alive: the changed
// ones are parsed (shared out among threads), in id order; a broken entry
// and an id without a row are passed over; a changed entry is never answered
// from what was parsed before; the rows are asked for once, and not at all
// when the live read fails.
TEST(NodeRegistry, GetManyParsesManyChangedEntriesInOrder) {
  Fixture f;
  constexpr int kNodes = 1000, kBroken = 17, kRowless = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "%024x", i + 1);
    ids.push_back(id);
  }
  auto write = [&](uint64_t usage_base) {
    cache::RedisPool::ArgVec cmd = {"HSET", f.hash};
    for (int i = 0; i < kNodes; ++i) {
      Node n;
      n.update_timestamp = i + 1;
      n.info.emplace();
      n.info->rx_bandwidth_usage = usage_base + static_cast<uint64_t>(i);
      cmd.push_back(ids[i]);
      cmd.push_back(i == kBroken ? std::string("{\"UpdateTimestamp\":") : utils::json::Encode(n));
    }
    ASSERT_TRUE(f.pool->Do(cmd).ok());
  };
  int asked = 0;
  auto rows = [&] {
    ++asked;
    std::map<std::string, models::Node> m;
    for (int i = 0; i < kNodes; ++i)
      if (i != kRowless) m[ids[i]].id = ids[i];
    return m;
  };
  for (uint64_t base : {0, 0, 5000}) {  // parsed, unchanged, every entry changed
    write(base);
    asked = 0;
    auto got = f.reg->GetManyRefs(ids, rows);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(got->size(), static_cast<size_t>(kNodes - 2));
    size_t k = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (i == kBroken || i == kRowless) continue;
      const NodeRef& r = (*got)[k++];
      ASSERT_EQ(r.row.id, ids[i]);
      const Node& n = *r.live;
      EXPECT_EQ(n.update_timestamp, i + 1);
      ASSERT_TRUE(n.info);
      EXPECT_EQ(n.info->rx_bandwidth_usage, base + static_cast<uint64_t>(i)) << "node " << i;
    }
  }
  auto flaky = std::make_shared<FlakyReads>(cache::NewRedisMap(f.pool, f.hash));
  auto broken = f.Make(flaky);
  flaky->fail = true;
  asked = 0;
  auto failed = broken->GetManyRefs(ids, rows);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, utils::ErrorKind::kConnectionLost);
  EXPECT_EQ(asked, 0);
}

TEST(NodeRegistry, PasswordsAndTokens) {
  models::Node row;
  row.id = "0123456789abcdef01234567";
  row.password = PasswordDigest("pw1");
  EXPECT_TRUE(PasswordMatches(row, "pw1"));
  EXPECT_FALSE(PasswordMatches(row, "pw2"));
  EXPECT_FALSE(PasswordMatches(row, ""));
  models::Node empty = row;
  empty.password = "";
  EXPECT_FALSE(PasswordMatches(empty, ""));
  auto t = NodeToken(row);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(utils::jwt::VerifyHS256(*t, NodeTokenKey(row)).ok());
  models::Node renewed = row;
  renewed.password = PasswordDigest("pw3");
  EXPECT_FALSE(utils::jwt::VerifyHS256(*t, NodeTokenKey(renewed)).ok());
  EXPECT_EQ(std::string(kNodeTokenSalt).size(), 20u);
}

}  // namespace
}  // namespace tarni::zone::service
