// Node choice, the storage registry, the task map and the task watchers, on
// SQLite and the test Redis with an injected clock; the sort order's
// properties; the cache estimate; the archive save folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "zone/service/archive_folder.h"
#include "zone/service/scheduler.h"
#include "zone/service/storage.h"

namespace tarni::zone::service {
namespace {

namespace cache = utils::cache;

Node Cand(int64_t priority, std::optional<uint64_t> rx, std::optional<uint64_t> tx = std::nullopt, int64_t up = 0) {
  Node n;
  n.row.priority = priority;
  if (rx || tx) {
    n.info = msg::NodeInfo{};
    n.info->rx_bandwidth_usage = rx.value_or(0);
    n.info->tx_bandwidth_usage = tx.value_or(0);
  }
  n.upload_schedule_times = up;
  return n;
}

// A candidate as the choice holds it: the row apart from the live entry.
NodeRef Ref(Node n) {
  NodeRef r;
  r.row = std::move(n.row);
  n.row = {};
  r.live = std::make_shared<const Node>(std::move(n));
  return r;
}

// std::sort needs a strict weak ordering: irreflexive, transitive, and
// "neither before the other" transitive too. Nodes without information
// used to tie with everyone on bandwidth while others did not tie among
// themselves, which broke the last rule.
TEST(NodeSort, StrictWeakOrdering) {
  std::vector<NodeRef> nodes;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    int kind = static_cast<int>(rng() % 3);
    std::optional<uint64_t> usage;
    if (kind > 0) usage = rng() % 4;
    nodes.push_back(
        Ref(Cand(static_cast<int64_t>(rng() % 3) - 1, usage, usage, static_cast<int64_t>(rng() % 25) - 12)));
  }
  for (SortKeys k : {SortKeys::kUpload, SortKeys::kDownload}) {
    auto lt = [k](const NodeRef& a, const NodeRef& b) { return RefBefore(a, b, k); };
    auto eq = [&](const NodeRef& a, const NodeRef& b) { return !lt(a, b) && !lt(b, a); };
    for (const auto& a : nodes) {
      EXPECT_FALSE(lt(a, a));
      for (const auto& b : nodes)
        for (const auto& c : nodes) {
          if (lt(a, b) && lt(b, c)) EXPECT_TRUE(lt(a, c));
          if (eq(a, b) && eq(b, c)) EXPECT_TRUE(eq(a, c));
        }
    }
  }
  // The example that is not transitive under "no information ties": an
  // idle node without information sorts like usage 0.
  NodeRef busy = Ref(Cand(0, 9)), idle = Ref(Cand(0, 1)), fresh = Ref(Cand(0, std::nullopt));
  EXPECT_TRUE(RefBefore(fresh, idle, SortKeys::kUpload));
  EXPECT_TRUE(RefBefore(idle, busy, SortKeys::kUpload));
  EXPECT_TRUE(RefBefore(fresh, busy, SortKeys::kUpload));
}

TEST(NodeSort, KeysInOrder) {
  struct C {
    const char* name;
    Node a, b;
    SortKeys keys;
    bool a_first;
  } cases[] = {
      {"priority beats bandwidth", Cand(0, 900), Cand(5, 1), SortKeys::kUpload, true},
      {"upload: lower rx", Cand(1, 10, 0), Cand(1, 20, 0), SortKeys::kUpload, true},
      {"upload ignores tx", Cand(1, 20, 0), Cand(1, 10, 99), SortKeys::kUpload, false},
      {"download: lower tx", Cand(1, 0, 30), Cand(1, 0, 5), SortKeys::kDownload, false},
      {"negative priority first", Cand(-1, 50), Cand(0, 0), SortKeys::kUpload, true},
      {"counter modulo 10", Cand(0, 1, 0, 11), Cand(0, 1, 0, 5), SortKeys::kUpload, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefBefore(Ref(c.a), Ref(c.b), c.keys), c.a_first);
    EXPECT_EQ(RefBefore(Ref(c.b), Ref(c.a), c.keys), !c.a_first);
    std::vector<NodeRef> v = {Ref(c.b), Ref(c.a)};
    Node front = First(v, c.keys);
    EXPECT_EQ(front.row.priority == c.a.row.priority && front.info.has_value() == c.a.info.has_value() &&
                  (!front.info || (front.info->rx_bandwidth_usage == c.a.info->rx_bandwidth_usage &&
                                   front.info->tx_bandwidth_usage == c.a.info->tx_bandwidth_usage)) &&
                  front.upload_schedule_times == c.a.upload_schedule_times,
              c.a_first);
  }
}

TEST(CacheEstimate, Segments) {
  constexpr uint64_t MiB = 1 << 20;
  tmsg::UploadReq req;
  req.file.id = "f1";
  req.file.profile.size = 10 * MiB;
  req.file.num_segs = 3;
  req.file.seg_avg_size = 4 * MiB;
  req.file.seg_start_no = 1;
  struct C {
    std::vector<std::string> segs;
    uint64_t want;
  } cases[] = {
      {{"f1-1", "f1-2", "f1-3"}, 8 * MiB},  // 4, 4, 2: first not below last: twice the first
      {{"f1-3"}, 2 * MiB},
      {{"f1-3", "f1-1"}, 6 * MiB},
      {{"f1-3", "f1-2", "f1-1"}, 6 * MiB},  // 2 < 4: first + last
      {{"f2-1"}, 0},                        // another file's segment
      {{"f1"}, 0},                          // no hyphen
      {{"f1-4"}, 0},                        // beyond the last segment
      {{}, 0},
  };
  for (const auto& c : cases) {
    req.segments = c.segs;
    EXPECT_EQ(GetEstimateCacheSize(req), c.want) << ::testing::PrintToString(c.segs);
  }
}

TEST(ArchiveFolder, Table) {
  SaveFolderValues v{"c1", "Acme", "w1", "Docs", "u1", "p1"};
  struct C {
    const char* format;
    int limit;
    SaveFolderValues values;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"workspace_id", 0, v, "w1"},
      {"workspace_id,user_id", 0, v, "w1/u1"},
      {"company_id,workspace_id,package_id", 0, v, "c1/w1/p1"},
      {"company_id,workspace_id,package_id", 2, v, "c1/w1"},
      {"company_name,workspace_name,user_id,package_id", 0, v, "Acme/Docs/u1/p1"},
      {"workspace_id,company_id", 0, v, nullptr},      // level 1 after level 2
      {"user_id,workspace_id", 0, v, nullptr},
      {"workspace_id, user_id", 0, v, nullptr},        // " user_id" is no segment
      {"workspace_id,bucket", 0, v, nullptr},
      {"workspace_id,user_id", 0, {"c1", "", "w1", "", "", "p1"}, "w1"},  // an empty user drops out
      {"workspace_id", 0, {"c1", "", "", "", "u1", "p1"}, nullptr},       // an empty workspace is refused
      {"workspace_id,user_id", 0, {"c1", "", "w1", "", "../w2", "p1"}, nullptr},
      {"workspace_id,user_id", 0, {"c1", "", "w1", "", "..", "p1"}, nullptr},
      {"workspace_id,user_id", 0, {"c1", "", "w1", "", ".", "p1"}, nullptr},
      {"workspace_id", 0, {"c1", "", "x/..", "", "u1", "p1"}, nullptr},
      {"workspace_id", 0, {"c1", "", "/", "", "u1", "p1"}, nullptr},
      {"workspace_id", 0, {"c1", "", "a\\b", "", "u1", "p1"}, nullptr},
      {"workspace_id", 0, {"c1", "", std::string("a\0b", 3), "", "u1", "p1"}, nullptr},
      {"company_id,workspace_id", 0, {"/etc", "", "w1", "", "u1", "p1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.values.workspace_id + " " + c.values.user_id);
    auto got = GetArchivedSaveFolder(c.format, c.limit, c.values);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().kind, utils::ErrorKind::kInvalidArgument);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(GetArchivedSaveFolder("workspace_id,company_id", 0, v).error().message,
            "getArchivedSavePath: incorrect sequence for segment company_id (segStep: 1 but currStep: 2)");
  EXPECT_EQ(GetArchivedSaveFolder("workspace_id, user_id", 0, v).error().message,
            "getArchivedSavePath: unrecognised segment in config [archive][save_format]:  user_id");
  EXPECT_EQ(CheckSaveFormat("workspace_id"), "");
  EXPECT_EQ(CheckSaveFormat("company_name,user_id"), "");
  EXPECT_NE(CheckSaveFormat("user_id,package_id"), "");
  EXPECT_NE(CheckSaveFormat("package_id"), "");
}

// ---------------------------------------------------------------- with Redis and a database

struct Recorder : TaskWatcher {
  std::vector<std::string> events;
  void OnTaskEnd(const std::string& n, const tmsg::TaskState& s) override { events.push_back("end " + n + " " + s.task_id); }
  void OnTaskStart(const std::string& n, const std::string& t) override { events.push_back("start " + n + " " + t); }
  void OnTasksRunning(const std::string& n, const std::vector<tmsg::TaskState>& v) override {
    std::string e = "running " + n;
    for (const auto& s : v) e += " " + s.segment_id;
    events.push_back(e);
  }
};

struct World {
  tarni::testing::TempDatabase db{"sqlite3"};
  std::string prefix = tarni::testing::UniqueName("zsch") + ":";
  std::shared_ptr<cache::RedisPool> pool = *cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  std::atomic<int64_t> now{2'000'000};
  SideWork side{3};
  NodeManage watchers;
  StorageManage storages{pool, prefix};
  TaskNodeMap task_nodes{pool, prefix};
  std::unique_ptr<NodeRegistry> reg;
  std::unique_ptr<NodeScheduler> sched;

  World() {
    EXPECT_TRUE(models::SyncTables(db.db()).ok());
    watchers.AddWatcher(&storages);
    reg = std::make_unique<NodeRegistry>(RegistryOptions{.db = db.shared(),
                                                         .nodes = cache::NewRedisMap(pool, prefix + "tarni:nodes"),
                                                         .keepalive_timeout = std::chrono::seconds(30),
                                                         .watchers = &watchers,
                                                         .now = [this] { return now.load(); },
                                                         .side = &side});
    sched = std::make_unique<NodeScheduler>(
        SchedulerDeps{.db = db.shared(), .registry = reg.get(), .storages = &storages, .side = &side});
  }
  ~World() {
    auto keys = pool->Do({"KEYS", prefix + "*"});
    if (keys.ok())
      for (const auto& k : keys->elements) (void)pool->Do({"DEL", k.str});
  }
  // A logged-in node with these storages, priority and bandwidth use.
  std::string Node(int64_t priority, std::vector<msg::StorageInfo> storages_, std::optional<uint64_t> rx = std::nullopt,
                   std::optional<uint64_t> tx = std::nullopt) {
    msg::NodeRegisterReq r;
    r.type = "common";
    r.priority = priority;
    auto n = reg->Register(r, "10.0.0.1");
    EXPECT_TRUE(n.ok());
    msg::NodeLoginReq login;
    login.id = n->row.id;
    login.password = n->password;
    login.storages = storages_;
    EXPECT_TRUE(reg->Login(login, n->row).ok());
    if (rx || tx) {
      msg::NodeInfo info;
      info.storages = storages_;
      info.rx_bandwidth_usage = rx.value_or(0);
      info.tx_bandwidth_usage = tx.value_or(0);
      EXPECT_TRUE(reg->Keepalive(n->row.id, info).ok());
    }
    return n->row.id;
  }
};

msg::StorageInfo St(const char* type, const char* name, uint64_t free_size = 1000, uint64_t cache_total = 0,
                    uint64_t cache_used = 0) {
  return {type, name, 0, free_size, cache_total, cache_used};
}

TEST(StorageRegistry, LabelsAndRecommendation) {
  World w;
  std::string alpha = w.Node(0, {St("nas", "share"), St("s3", "b"), St("odd", "x"), St("fs", "at@sign")});
  std::string beta = w.Node(0, {St("nas", "share"), St("s3", "a")});
  auto nas = w.storages.GetNodesByStorage("nas", "share");
  ASSERT_TRUE(nas.ok());
  EXPECT_EQ(nas->size(), 2u);
  auto rec = w.storages.GetRecommendStorage();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->type, "s3");
  EXPECT_EQ(rec->name, "a");
  EXPECT_EQ(rec->node_ids, std::vector<std::string>{beta});
  EXPECT_EQ(w.storages.GetNodesByStorage("fs", "at@sign")->size(), 0u);  // a label with two "@" is never found
  EXPECT_EQ(SplitLabel("a@b@c"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(SplitLabel("share@n1"), (std::pair<std::string, std::string>{"share", "n1"}));

  // Offline: beta's labels of the known types go, the other type's label stays.
  w.now += 31;
  EXPECT_FALSE(w.reg->GetOnline(alpha).ok());
  w.reg->Drain();
  EXPECT_EQ(*w.storages.GetNodesByStorage("nas", "share"), std::vector<std::string>{beta});
  EXPECT_EQ(w.storages.GetStorages("odd")->size(), 1u);
  EXPECT_EQ(w.storages.GetStorages("fs")->size(), 1u);  // the "@" label is not removed either
}

TEST(TaskWatchers, BatchOrderAndTaskMap) {
  World w;
  Recorder rec;
  TaskManage tm;
  tm.AddWatcher(&w.task_nodes);
  tm.AddWatcher(&rec);
  tm.AddWatcher(nullptr);
  auto st = [](const char* task, int64_t state, const char* seg) {
    tmsg::TaskState s;
    s.task_id = task;
    s.state = state;
    s.segment_id = seg;
    return s;
  };
  tm.UpdateTasksState("n1", {st("t1", 3, ""), st("t1", 1, "f-1"), st("t1", 1, ""), st("t1", 2, "f-2")});
  EXPECT_EQ(rec.events, (std::vector<std::string>{"start n1 t1", "running n1 f-1 f-2", "end n1 t1"}));
  EXPECT_EQ(*w.task_nodes.GetNodeID("t1"), "n1");
  auto ttl = w.pool->Do({"TTL", w.prefix + "tarni:zone:task:t1:node"});
  EXPECT_GT(ttl->integer, 50);
  EXPECT_LE(ttl->integer, 60);
  EXPECT_FALSE(w.task_nodes.GetNodeID("t-unknown").ok());
  rec.events.clear();
  tm.UpdateTasksState("n2", {});
  EXPECT_TRUE(rec.events.empty());
}

TEST(NodeChoice, Table) {
  World w;
  std::string p0 = w.Node(0, {St("fs", "d0", 10)}, 900, 900);
  std::string p5 = w.Node(5, {St("fs", "d5", 10'000)}, 1, 1);
  std::string nas_busy = w.Node(1, {St("nas", "share", 5)}, 50, 1);
  std::string nas_idle = w.Node(1, {St("nas", "share", 5)}, 10, 80);
  std::string s3 = w.Node(2, {St("s3", "bucket", 0, 100, 10)});

  auto up = [&](std::string storage, std::string last = "", uint64_t size = 1) {
    tmsg::UploadReq r;
    r.file.storage = storage;
    r.last_storage_url = last;
    r.size = size;
    return r;
  };
  struct C {
    const char* name;
    tmsg::UploadReq req;
    std::string want;        // node id; "" when refused
    std::string error;       // text of the refusal
    std::string storage_name;
  } cases[] = {
      {"fs url: its own node", up("fs://z/" + p5 + "/d5/a"), p5, "", ""},
      {"s3 url: its own node", up("s3://z/" + s3 + "/bucket/a"), s3, "", ""},
      {"nas url: lower rx of the share", up("nas://z/x/share/a"), nas_idle, "", ""},
      {"unknown type", up("ftp://z/" + p0 + "/d/a"), "", "node not found", ""},
      {"unparsable url", up("fs://z/" + p0), "", "Invalid Storage URL", ""},
      {"fs url of a node without row", up("fs://z/ffffffffffffffffffffffff/d/a"), "", "model not existed", ""},
      {"last storage: nas share", up("", "nas://z/x/share/b"), nas_idle, "", ""},
      {"last storage: no room on either", up("", "nas://z/x/share/b", 6), "", "node not found", ""},
      {"last storage unparsable: recommended s3", up("", "garbage"), s3, "", "bucket"},
      {"new: recommended s3 with its name", up(""), s3, "", "bucket"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = w.sched->DispatchUpload(c.req);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->row.id, c.want);
      EXPECT_EQ(c.req.storage_name, c.storage_name);
    }
  }

  // Downloads: fs by its node, nas by the lower tx, s3 by any node of the bucket.
  tmsg::DownloadReq d;
  d.file.storage = "nas://z/x/share/a";
  EXPECT_EQ(w.sched->DispatchDownload(d)->row.id, nas_busy);
  d.file.storage = "s3://z/other/bucket/a";
  EXPECT_EQ(w.sched->DispatchDownload(d)->row.id, s3);
  // A protocol test ranks every online node: priority first.
  tmsg::UbexTestTaskReq t;
  t.operation = 1;
  EXPECT_EQ(w.sched->DispatchUbexTest(t)->row.id, p0);

  // Stale nodes are passed over and marked offline by the choice itself.
  w.now += 20;
  ASSERT_TRUE(w.reg->Keepalive(nas_busy, std::nullopt).ok());
  w.now += 15;  // nas_idle is stale now, nas_busy is not
  tmsg::UploadReq r = up("nas://z/x/share/a");
  EXPECT_EQ(w.sched->DispatchUpload(r)->row.id, nas_busy);
  w.reg->Drain();
  EXPECT_FALSE(models::GetNode(w.db.db(), nas_idle)->enable);
  r = up("fs://z/" + p0 + "/d0/a");
  EXPECT_EQ(w.sched->DispatchUpload(r).error().message, "node is offline");
  // Deletion: the first online node of the share, in registry order.
  tmsg::FileInfo f;
  f.storage = "nas://z/x/share/a";
  EXPECT_EQ(w.sched->DispatchDeleteFile(f)->row.id, nas_busy);
  f.storage = "fs://z/" + p0 + "/d0/a";
  EXPECT_EQ(w.sched->DispatchDeleteFile(f).error().message, "node is offline");
}

// The live map whose batched reads fail, as when Redis breaks after the
// storage registry was read: the choice fails with the store's error (the
// routes answer 500/151), never a node passed over or "node not found".
struct FailingBatchReads : cache::CacheStore {
  explicit FailingBatchReads(std::shared_ptr<cache::RedisMap> m) : map(std::move(m)) {}
  std::shared_ptr<cache::RedisMap> map;
  utils::Status Del(const std::string& k) override { return map->Del(k); }
  utils::Result<std::string> Get(const std::string& k) override { return map->Get(k); }
  utils::Status Put(const std::string& k, const nlohmann::json& v) override { return map->Put(k, v); }
  utils::Result<std::vector<std::optional<std::string>>> GetMany(const std::vector<std::string>&) override {
    return utils::Error::Make(utils::ErrorKind::kConnectionLost, "connection reset");
  }
};

// Few candidates and many (whose rows are read beside the live entries):
// a failed live read is the store's failure either way.
TEST(NodeChoice, FailedLiveReadIsTheStoresFailure) {
  for (int nodes : {2, 70}) {
    SCOPED_TRACE(nodes);
    World w;
    std::vector<std::string> ids;
    for (int i = 0; i < nodes; ++i) ids.push_back(w.Node(1, {St("nas", "share", 5)}, 10 + i, 10 + i));
    NodeRegistry reg(RegistryOptions{
        .db = w.db.shared(),
        .nodes = std::make_shared<FailingBatchReads>(cache::NewRedisMap(w.pool, w.prefix + "tarni:nodes")),
        .keepalive_timeout = std::chrono::seconds(30),
        .watchers = &w.watchers,
        .now = [&w] { return w.now.load(); },
        .side = &w.side});
    NodeScheduler sched(SchedulerDeps{.db = w.db.shared(), .registry = &reg, .storages = &w.storages, .side = &w.side});
    auto store_failure = [](const utils::Result<Node>& got) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, utils::ErrorKind::kConnectionLost) << got.error().message;
    };
    tmsg::UploadReq up;
    up.file.storage = "nas://z/x/share/a";
    store_failure(sched.DispatchUpload(up));
    tmsg::DownloadReq down;
    down.file.storage = "nas://z/x/share/a";
    store_failure(sched.DispatchDownload(down));
    store_failure(sched.DispatchUbexTest(tmsg::UbexTestTaskReq{}));
    store_failure(sched.DispatchArchive());
    // The working registry chooses as before: the least busy, its row read.
    auto chosen = w.sched->DispatchUpload(up);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->row.id, ids.front());
    EXPECT_EQ(chosen->info->rx_bandwidth_usage, 10u);
  }
}

// The same batch reported many times at once: every notice reaches the
// watchers (none waits for another's round trips) and the map names the node.
TEST(TaskWatchers, ConcurrentBatches) {
  World w;
  struct Counting : TaskWatcher {
    std::atomic<int> starts{0}, running{0}, ends{0};
    void OnTaskEnd(const std::string&, const tmsg::TaskState&) override { ++ends; }
    void OnTaskStart(const std::string&, const std::string&) override { ++starts; }
    void OnTasksRunning(const std::string&, const std::vector<tmsg::TaskState>& v) override { running += static_cast<int>(v.size()); }
  } counting;
  TaskManage tm;
  tm.AddWatcher(&w.task_nodes);
  tm.AddWatcher(&counting);
  std::vector<tmsg::TaskState> batch(3);
  batch[0].task_id = "c1", batch[0].state = 1;
  batch[1].task_id = "c2", batch[1].state = 1, batch[1].segment_id = "f-1";
  batch[2].task_id = "c3", batch[2].state = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> th;
  for (int i = 0; i < kCalls; ++i) th.emplace_back([&] { tm.UpdateTasksState("n9", batch); });
  for (auto& t : th) t.join();
  EXPECT_EQ(counting.starts, kCalls);
  EXPECT_EQ(counting.running, kCalls);
  EXPECT_EQ(counting.ends, kCalls);
  EXPECT_EQ(*w.task_nodes.GetNodeID("c1"), "n9");
  EXPECT_EQ(*w.task_nodes.GetNodeID("c2"), "n9");
  EXPECT_FALSE(w.task_nodes.GetNodeID("c3").ok());  // an end writes no entry
}

// Whether a choice found no node is told from what it read, never from the
// kind of an error: a closed database pool fails with kInvalidArgument, the
// kind of an unusable storage URL, and is still the store's failure.
TEST(NodeChoice, ClosedStoreIsNeverNoNode) {
  auto up = [](std::string storage) {
    tmsg::UploadReq r;
    r.file.storage = std::move(storage);
    return r;
  };
  auto down = [](std::string storage) {
    tmsg::DownloadReq r;
    r.file.storage = std::move(storage);
    return r;
  };
  for (const char* closed : {"", "database", "redis"}) {
    SCOPED_TRACE(closed);
    World w;
    std::string fs = w.Node(0, {St("fs", "d1")});
    std::string nas = w.Node(0, {St("nas", "share")});
    if (std::string(closed) == "database") w.db.db().Close();
    if (std::string(closed) == "redis") w.pool->Close();
    bool open = *closed == '\0';
    struct Case {
      const char* name;
      std::function<utils::Result<Node>()> run;
      bool found_when_open;  // with both stores open: a node, else no node
    };
    std::string fs_url = "fs://z/" + fs + "/d1/a", nas_url = "nas://z/x/share/a";
    std::vector<Case> cases = {
        {"upload to an fs node", [&] { auto r = up(fs_url); return w.sched->DispatchUpload(r); }, true},
        {"upload to a nas share", [&] { auto r = up(nas_url); return w.sched->DispatchUpload(r); }, true},
        {"new upload", [&] { auto r = up(""); return w.sched->DispatchUpload(r); }, true},
        {"download from an fs node", [&] { return w.sched->DispatchDownload(down(fs_url)); }, true},
        {"download from a nas share", [&] { return w.sched->DispatchDownload(down(nas_url)); }, true},
        {"delete on a nas share", [&] { return w.sched->DispatchDeleteFile(down(nas_url).file); }, true},
        {"protocol test", [&] { return w.sched->DispatchUbexTest(tmsg::UbexTestTaskReq{}); }, true},
        {"archive job", [&] { return w.sched->DispatchArchive(); }, true},
        {"upload to a gone fs node", [&] { auto r = up("fs://z/gone/d1/a"); return w.sched->DispatchUpload(r); }, false},
        {"download from a share nobody carries", [&] { return w.sched->DispatchDownload(down("nas://z/x/none/a")); }, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = c.run();
      if (open) {
        EXPECT_EQ(got.ok(), c.found_when_open) << (got.ok() ? "" : got.error().ToString());
        if (!got.ok()) {
          EXPECT_TRUE(IsNoNode(got.error())) << got.error().ToString();
        }
      } else if (c.found_when_open) {  // a node the closed store would have given
        ASSERT_FALSE(got.ok());
        EXPECT_FALSE(IsNoNode(got.error())) << got.error().ToString();
      }
    }
    // An unusable storage URL is no node whatever the stores do.
    auto bad = up("no url");
    auto got = w.sched->DispatchUpload(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsNoNode(got.error()));
  }
}

TEST(NodeChoice, NoStorageRegistered) {
  World w;
  tmsg::UploadReq r;
  EXPECT_EQ(w.sched->DispatchUpload(r).error().message, "no storage label");
  tmsg::UbexTestTaskReq t;
  EXPECT_EQ(w.sched->DispatchUbexTest(t).error().message, "node not found");
}

}  // namespace
}  // namespace tarni::zone::service
