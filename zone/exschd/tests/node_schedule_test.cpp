// The external scheduler against the test Redis (database 10, which every
// zone may share: these tests run serially) and MariaDB, with a stand-in
// alert receiver and an injected clock.
#include "zone/exschd/node_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/testing/program.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/http/server.h"
#include "zone/models/models.h"

namespace tarni::zone::exschd {
namespace {

namespace cache = appkit::cache;
using nlohmann::json;

// Receives the alerts.
class AlertSink {
 public:
  AlertSink() {
    utils::http::Router r;
    r.Handle("POST", "/alert", {[this](utils::http::Context& c) {
               {
                 std::lock_guard lk(mu_);
                 got_.push_back(json::parse(c.req.body, nullptr, false));
               }
               c.Json(200, "");
             }});
    srv_ = std::make_unique<utils::http::Server>(std::move(r), utils::http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(srv_->Start().ok());
  }
  ~AlertSink() { srv_->Stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/alert"; }
  std::vector<json> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<json> got_;
  std::unique_ptr<utils::http::Server> srv_;
};

class ExschdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(models::SyncTables(db_.db()).ok());
    ASSERT_TRUE(db_.db().Exec("CREATE TABLE bucket (id VARCHAR(64) PRIMARY KEY, enable INT, forbidden INT)").ok());
    ASSERT_TRUE(cache::Init(tarni::testing::RequireRedisUrl(), 3, 240, 10, "").ok());
    if (auto keys = cache::DoKeys("ns_*"); keys.ok())
      for (const auto& k : *keys) ASSERT_TRUE(cache::DoDel(k).ok());
    auto h = appkit::db::OpenDB(db_.source(), 300, 10, 2);
    ASSERT_TRUE(h.ok());
    h_ = *h;
    cache::SetLockTiming({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  }

  void AddNode(const std::string& id, int64_t rx, int64_t tx, int order) {
    auto r = db_.db().Exec(
        "INSERT INTO node (id, password, addr, enable, forbidden, public_ip, priority, rx_bandwidth, tx_bandwidth, "
        "description, interface_addr, type, create_at) VALUES (?, '', '10.0.0.1', 1, 0, '', 0, ?, ?, '', '', 'common', ?)",
        {id, rx, tx, "2026-01-01 00:00:0" + std::to_string(order)});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void AddBucket(const std::string& id) {
    ASSERT_TRUE(db_.db().Exec("INSERT INTO bucket (id, enable, forbidden) VALUES (?, 1, 0)", {id}).ok());
  }
  std::unique_ptr<NodeSchedule> Make(const std::string& alert_url = "", const std::string& mails = "ops@x.test") {
    return std::make_unique<NodeSchedule>(h_, Options{mails, alert_url, [this] { return now_.load(); }});
  }

  tarni::testing::TempDatabase db_{"mysql", "exschd"};
  appkit::db::Handle h_;
  std::atomic<int64_t> now_{1800000000};
};

TEST_F(ExschdTest, AccountingAndChoice) {
  AddNode("n1", 10, 10, 1);  // capacity 10240
  AddNode("n2", 100, 100, 2);
  AddBucket("b1");
  AddBucket("b2");
  AddBucket("b3");
  auto s = Make();
  s->NodeInfoRefresh("n1", 0, 1000000);
  s->NodeInfoRefresh("n2", 999000, 1000000);

  s->TaskInfoRefresh("n1", "b1", "t1", 1, 8192);
  auto f = s->GetNode4Rx(2048, 10, {});
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.node_id, "n1");  // 10240 - 8192 = 2048, not less than the need
  s->TaskInfoRefresh("n1", "b1", "t1", 1, 8193);
  f = s->GetNode4Rx(2048, 999, {});
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.node_id, "n2");                          // n1 full; n2's free cache 1000 > 999
  EXPECT_FALSE(s->GetNode4Rx(2048, 1000, {}).found);  // not less than the free 1000

  // Buckets with 3, 1 and 1 tasks: the first of the two equals.
  s->TaskInfoRefresh("n2", "b1", "t2", 1, 1);
  s->TaskInfoRefresh("n2", "b1", "t3", 1, 1);
  s->TaskInfoRefresh("n2", "b2", "t4", 1, 1);
  s->TaskInfoRefresh("n2", "b3", "t5", 1, 1);
  EXPECT_EQ(s->GetNode4Rx(1, 1, {"n1"}).bucket, "b2");

  // Downloads use the send side; the end of a task frees it.
  s->TaskInfoRefresh("n1", "b1", "d1", 2, 10240);
  auto tx = s->GetNode4Tx(1, 0, {});
  ASSERT_TRUE(tx.found);
  EXPECT_EQ(tx.node_id, "n2");
  EXPECT_TRUE(tx.bucket.empty());
  s->TaskInfoClose("n1", "b1", "d1");
  EXPECT_EQ(s->GetNode4Tx(1, 0, {}).node_id, "n1");

  // A node without a cache state is passed over for uploads.
  s->ClearNodeCache("n2");
  EXPECT_FALSE(s->GetNode4Rx(1, 1, {"n1"}).found);
}

// Refreshes of one task from many callers at once, through two schedulers
// as two zones sharing the database would: every refresh counts, and the
// records keep the form the rest of the scheduler writes.
TEST_F(ExschdTest, ConcurrentRefreshesCountEveryOne) {
  AddNode("n1", 10, 10, 1);
  AddBucket("b1");
  auto a = Make();
  auto b = Make();
  a->NodeInfoRefresh("n1", 5, 1000);
  constexpr int kCalls = 50;
  std::vector<std::thread> th;
  for (int i = 0; i < kCalls; ++i)
    th.emplace_back([&, i] { (i % 2 ? a : b)->TaskInfoRefresh("n1", "b1", "t1", 1, 4); });
  for (auto& t : th) t.join();
  int64_t now = now_;
  auto raw = [](const std::vector<std::string>& cmd) {
    auto r = cache::Get()->Do(cmd);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->str : std::string();
  };
  EXPECT_EQ(raw({"HGET", "ns_ndm__n1", "t1"}),
            json({{"up_rate", 4 * kCalls}, {"up_cnt", kCalls}, {"down_rate", 0}, {"down_cnt", 0}, {"update_at", now}})
                .dump());
  EXPECT_EQ(raw({"HGET", "ns_bum__b1", "t1"}), json({{"up_cnt", 1}, {"down_cnt", 0}, {"update_at", now}}).dump());
  EXPECT_EQ(raw({"HGET", "ns_nti__n1", "t1"}),
            json({{"type", 1}, {"rx_band_width", 4}, {"tx_band_width", 0}, {"update_at", now}}).dump());
  EXPECT_EQ(raw({"HGET", "ns_bui__b1", "t1"}), json({{"type", 1}, {"update_at", now}}).dump());
  auto info = cache::DoGetJson("ns_ndi__n1");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["update_at_4_task"], now);
  EXPECT_EQ((*info)["cache_size"], 5);  // the cache state written before is kept
  EXPECT_EQ((*info)["all_size"], 1000);
  EXPECT_EQ((*info)["node_id"], "n1");
  auto ttl = cache::Get()->Do({"TTL", "ns_ndm__n1"});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, kKeyExpireSeconds - 60);

  // Cache states at once: every report counted, the last task time kept.
  th.clear();
  for (int i = 0; i < kCalls; ++i) th.emplace_back([&, i] { (i % 2 ? a : b)->NodeInfoRefresh("n1", 3, 1000); });
  for (auto& t : th) t.join();
  EXPECT_EQ(raw({"GET", "ns_ndmc_n1"}),
            json({{"cache_size", 5 + 3 * kCalls}, {"cnt", 1 + kCalls}, {"all_size", 1000}, {"update_at", now}}).dump());
  info = cache::DoGetJson("ns_ndi__n1");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, json({{"cache_size", 3}, {"all_size", 1000}, {"update_at_4_cache", now}, {"is_alerted", 0},
                         {"node_id", "n1"}, {"update_at_4_task", now}}));
}

// Alert checks while the nodes report their cache state, through two
// schedulers: a check that marks a silent node alerted never writes back a
// record it read before a refresh, so every node keeps the state of its last
// refresh (and, refreshed, is not marked alerted).
TEST_F(ExschdTest, AlertChecksLoseNoConcurrentRefresh) {
  AlertSink sink;
  constexpr int kNodes = 20;
  constexpr int kRounds = 40;
  for (int i = 0; i < kNodes; ++i) AddNode("n" + std::to_string(i), 10, 10, i % 10);
  auto a = Make(sink.Url());
  auto b = Make(sink.Url());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    now_ += kAlertEverySeconds + 1;  // every node silent, the next check due
    std::vector<std::thread> th;
    th.emplace_back([&] { a->AlertOnce(); });
    for (int i = 0; i < kNodes; ++i)
      th.emplace_back([&, i] { b->NodeInfoRefresh("n" + std::to_string(i), round, 1000); });
    for (auto& t : th) t.join();
    for (int i = 0; i < kNodes; ++i) {
      auto info = cache::DoGetJson("ns_ndi__n" + std::to_string(i));
      ASSERT_TRUE(info.ok());
      ASSERT_EQ((*info)["update_at_4_cache"], now_.load()) << "n" << i;
      ASSERT_EQ((*info)["cache_size"], round) << "n" << i;
      ASSERT_EQ((*info)["is_alerted"], 0) << "n" << i;
    }
  }
  a->DrainAlerts();
}

TEST_F(ExschdTest, SweepBoundaryAndFailedReadRetried) {
  AddNode("n1", 10, 10, 1);
  AddBucket("b1");
  auto s = Make();
  int64_t t0 = now_;
  s->TaskInfoRefresh("n1", "b1", "old", 1, 1);
  now_ = t0 + 1;
  s->TaskInfoRefresh("n1", "b1", "young", 1, 1);
  now_ = t0 + 61;  // "old" is 61 s old, "young" 60 s
  ASSERT_TRUE(s->SweepOnce().ok());
  auto keys = cache::DoHkeys("ns_nti__n1");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::vector<std::string>{"young"});
  auto bkeys = cache::DoHkeys("ns_bui__b1");
  ASSERT_TRUE(bkeys.ok());
  EXPECT_EQ(*bkeys, std::vector<std::string>{"young"});

  // The node list cannot be read: that pass fails, the next one works.
  ASSERT_TRUE(cache::DoDel("ns_ndl_").ok());
  ASSERT_TRUE(db_.db().Exec("RENAME TABLE node TO node_away").ok());
  EXPECT_FALSE(s->SweepOnce().ok());
  ASSERT_TRUE(db_.db().Exec("RENAME TABLE node_away TO node").ok());
  now_ = t0 + 200;
  ASSERT_TRUE(s->SweepOnce().ok());
  keys = cache::DoHkeys("ns_nti__n1");
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
}

TEST_F(ExschdTest, OneAlertPerSilentNodeAndOneCheckPer600s) {
  AlertSink sink;
  AddNode("n1", 10, 10, 1);
  AddNode("n2", 10, 10, 2);
  auto s = Make(sink.Url(), "a@x.test,b@x.test");
  s->NodeInfoRefresh("n1", 0, 1000);
  s->NodeInfoRefresh("n2", 0, 1000);
  s->TaskInfoRefresh("n1", "b1", "t1", 1, 5);  // n1 busy
  now_ += 61;
  s->NodeInfoRefresh("n1", 5, 1000);  // n1 refreshed, n2 silent for 61 s
  s->AlertOnce();
  s->DrainAlerts();
  auto got = sink.Got();
  ASSERT_EQ(got.size(), 2u);  // n2 silent, and no idle node (each alert posts on its own)
  std::set<std::string> msgs;
  for (const auto& g : got) {
    msgs.insert(g["msg"].get<std::string>());
    EXPECT_EQ(g["title"], "node报警");
    EXPECT_EQ(g["email"], json::array({"a@x.test", "b@x.test"}));
  }
  EXPECT_EQ(msgs, (std::set<std::string>{"node长时间没有相应，可能奔溃了，请调查。node_id:n2", "没有可用node。"}));

  // Within 600 s: nothing at all.
  now_ += 300;
  s->AlertOnce();
  s->DrainAlerts();
  EXPECT_EQ(sink.Got().size(), 2u);

  // Later: the marked node is not alerted again.
  now_ += 601;
  s->NodeInfoRefresh("n1", 5, 1000);
  s->AlertOnce();
  s->DrainAlerts();
  got = sink.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["msg"], "没有可用node。");
}

TEST_F(ExschdTest, NoRecipientsNoAlert) {
  AlertSink sink;
  AddNode("n1", 10, 10, 1);
  auto s = Make(sink.Url(), "");
  s->AlertOnce();
  s->DrainAlerts();
  EXPECT_TRUE(sink.Got().empty());
}

}  // namespace
}  // namespace tarni::zone::exschd

namespace tarni::zone::exschd {
namespace {

// The scheduler's XML-configured log keeps the UTF-8 texts it is given (the
// process starts in the "C" locale, which would turn every non-ASCII byte
// into "?").
TEST_F(ExschdTest, XmlLogKeepsNonAsciiTexts) {
  tarni::testing::TempDir dir;
  const std::string log = dir.path() + "/exschd.log", xml = dir.path() + "/log.xml";
  std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                        "  <appender name=\"f\" class=\"org.apache.log4j.FileAppender\">\n"
                        "    <param name=\"File\" value=\"" << log << "\"/>\n"
                        "    <layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" "
                        "value=\"%m%n\"/></layout>\n"
                        "  </appender>\n"
                        "  <root><priority value=\"info\"/><appender-ref ref=\"f\"/></root>\n"
                        "</log4j:configuration>\n";
  const std::string profile = dir.path() + "/exschd.ini";
  std::ofstream(profile) << "[sch_main]\nlog_file = " << xml << "\n[sch_redis]\nurl = "
                         << tarni::testing::RequireRedisUrl() << "\n[sch_db_zone]\nurl = " << db_.source() << "\n";
  auto s = InitA(profile);
  ASSERT_TRUE(s.ok()) << s.error().message;
  const std::string text = "节点 café — naïve";
  APPLOG_INFO(text);
  EXPECT_NE(tarni::testing::ReadWholeFile(log).find(text), std::string::npos) << tarni::testing::ReadWholeFile(log);
}

}  // namespace
}  // namespace tarni::zone::exschd
