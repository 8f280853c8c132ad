#include <gtest/gtest.h>

#include <atomic>

#include "node/service/client.h"
#include "node/service/stat.h"
#include "node/tests/stand_in_zone.h"
#include "utils/utils/json/json.h"

namespace tarni::node::service {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::StandInZone;

ClientOptions Fast(const StandInZone& zone) {
  ClientOptions o;
  o.zone_url = zone.Url();
  o.metadata_url = zone.Url();
  o.retry_wait = 100ms;
  o.after_register_wait = 50ms;
  o.keepalive_interval = 100ms;
  o.info_interval = 1000ms;
  o.reonline_wait = 100ms;
  o.call_timeout = 2s;
  o.gather_info = [] {
    zmsg::NodeInfo n;
    n.cpu_usage = 7;
    return n;
  };
  return o;
}

TEST(ZoneClient, RegistersOnceThenLogsIn) {
  StandInZone zone;
  auto o = Fast(zone);
  std::atomic<int> handled{0};
  std::string got_id;
  o.on_registered = [&](const zmsg::NodeRegisterRsp& r) {
    ++handled;
    got_id = r.node_id;
    return utils::Status::Ok();
  };
  Client c(o);
  ASSERT_TRUE(c.Online());
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(got_id, "5f1a2b3c4d5e6f7a8b9c0d1e");
  EXPECT_EQ(c.NodeId(), got_id);
  EXPECT_EQ(c.ZoneId(), "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(c.Token(), "tok-1");
  auto reg = zone.Requests(testing::kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body, R"({"priority":0,"type":"common"})");
  auto login = zone.Requests(testing::kLogin);
  ASSERT_EQ(login.size(), 1u);
  // Measured from the end of the registration answer, so the time of that call does not count
  // towards the 50 ms.
  EXPECT_GE(login[0].at - reg[0].done, 50ms) << "the pause after registration";
  zmsg::NodeLoginReq lr;
  ASSERT_TRUE(utils::json::Decode(login[0].body, lr).ok());
  EXPECT_EQ(lr.id, got_id);
  EXPECT_EQ(lr.password, "pw-1");
  EXPECT_EQ(lr.version, "1.0.0");
}

TEST(ZoneClient, AccountLogsInAtOnceAndRetriesFailures) {
  StandInZone zone;
  // One HTTP error and one 200 with a body that cannot be decoded: both count as a failed login,
  // and the third attempt gets the default answer.
  zone.Queue(testing::kLogin, {{500, R"({"errno":150,"errmsg":"zone access failed"})"}, {200, "not json"}});
  Client c(Fast(zone));
  c.SetAccount("5f1a2b3c4d5e6f7a8b9c0d1e", "pw");
  ASSERT_TRUE(c.Online());
  EXPECT_EQ(zone.Count(testing::kRegister), 0u);
  auto login = zone.Requests(testing::kLogin);
  ASSERT_EQ(login.size(), 3u);
  EXPECT_GE(login[1].at - login[0].done, 100ms);
}

// The first keep-alive carries the node information, the next ones are
// plain, every keepalive_interval, with the token.
TEST(ZoneClient, KeepaliveTiming) {
  StandInZone zone;
  Client c(Fast(zone));
  c.SetAccount("5f1a2b3c4d5e6f7a8b9c0d1e", "pw");
  ASSERT_TRUE(c.Online());
  ASSERT_TRUE(zone.WaitCount(testing::kKeepalive, 13));
  c.Stop();
  auto ka = zone.Requests(testing::kKeepalive);
  EXPECT_NE(ka[0].body.find("\"cpu_usage\":7"), std::string::npos) << ka[0].body;
  EXPECT_EQ(ka[1].body, "{}");
  EXPECT_EQ(ka[0].headers["authorization"], "Bearer tok-1");
  int with_info = 0;
  for (size_t i = 1; i < ka.size(); ++i) {
    // The interval is 100 ms, but a delayed call followed by one on time leaves a shorter gap,
    // hence the looser 40 ms.
    EXPECT_GE(ka[i].at - ka[i - 1].at, 40ms) << i;
    if (ka[i].body != "{}") ++with_info;
  }
  // 13 keep-alives over at least 1.2 s: the 1 s information one came once.
  EXPECT_GE(with_info, 1);
  EXPECT_GE(ka.back().at - ka[0].at, 1000ms);
}

TEST(ZoneClient, NotAllowedLogsInAgain) {
  StandInZone zone;
  Client c(Fast(zone));
  c.SetAccount("5f1a2b3c4d5e6f7a8b9c0d1e", "pw");
  // Queued before Online, because keep-alives may start as soon as the node is online and would
  // otherwise take the default answer.
  zone.Queue(testing::kKeepalive, {{200, "null"}, {403, R"({"errno":106,"errmsg":"not allowed"})"}});
  ASSERT_TRUE(c.Online());
  ASSERT_TRUE(zone.WaitCount(testing::kLogin, 2));
  auto ka = zone.Requests(testing::kKeepalive);
  auto login = zone.Requests(testing::kLogin);
  ASSERT_GE(ka.size(), 2u);
  EXPECT_GE(login[1].at - ka[1].done, 100ms) << "the wait before going online again";
  EXPECT_EQ(zone.Count(testing::kRegister), 0u) << "never back to registration";
}

TEST(ZoneClient, ThreeFailuresInARowLogInAgain) {
  StandInZone zone;
  Client c(Fast(zone));
  c.SetAccount("5f1a2b3c4d5e6f7a8b9c0d1e", "pw");
  std::string fail = R"({"errno":150,"errmsg":"zone access failed"})";
  // First (information) keep-alive fails, then one plain failure: count 2,
  // a success resets it; then three in a row.
  zone.Queue(testing::kKeepalive,
             {{500, fail}, {500, fail}, {200, "null"}, {500, fail}, {500, fail}, {500, fail}});
  ASSERT_TRUE(c.Online());
  ASSERT_TRUE(zone.WaitCount(testing::kLogin, 2));
  auto ka = zone.Requests(testing::kKeepalive);
  auto login = zone.Requests(testing::kLogin);
  // The second login came after the sixth keep-alive, not before.
  ASSERT_GE(ka.size(), 6u);
  // If the success had not reset the count, the fourth keep-alive would have been the third
  // failure and the login would have come before the sixth.
  EXPECT_GT(login[1].at, ka[5].done);
}

TEST(ZoneClient, MetadataStatusIsChecked) {
  // The public address may be absent: a 404 gives an empty value and the key stays, so the map
  // still has four entries. A 500 fails the whole fetch.
  struct Case {
    int public_status;
    bool ok;
    std::string public_value;
  } cases[] = {{200, true, "203.0.113.9"}, {404, true, ""}, {500, false, ""}};
  for (const auto& k : cases) {
    StandInZone zone;
    zone.SetDefault("meta:instance-type", {200, "t3.large"});
    zone.SetDefault("meta:instance-id", {200, "i-0abc"});
    zone.SetDefault("meta:local-ipv4", {200, "10.0.0.5"});
    zone.SetDefault("meta:public-ipv4", {k.public_status, k.public_status == 200 ? "203.0.113.9" : "no"});
    Client c(Fast(zone));
    auto md = c.FetchInstanceMetaData();
    ASSERT_EQ(md.ok(), k.ok) << k.public_status;
    if (!k.ok) continue;
    EXPECT_EQ((*md)["instance-id"], "i-0abc");
    EXPECT_EQ((*md)["public-ipv4"], k.public_value);
    EXPECT_EQ(md->size(), 4u);
  }
  // Another item missing (404) is a failure.
  StandInZone zone;
  zone.SetDefault("meta:instance-type", {200, "t3.large"});
  Client c(Fast(zone));
  EXPECT_FALSE(c.FetchInstanceMetaData().ok());
}

TEST(ZoneClient, CloudNodeNeverRegistersWithoutMetadata) {
  StandInZone zone;
  zone.SetDefault("meta:instance-type", {200, "t3.large"});
  zone.SetDefault("meta:instance-id", {200, "i-0abc"});
  zone.SetDefault("meta:local-ipv4", {200, "10.0.0.5"});
  // Two failed fetches, then the default 404 that stands for no public address: three fetches but
  // one registration, so the node did not register while metadata was failing.
  zone.Queue("meta:public-ipv4", {{500, "x"}, {500, "x"}});
  zone.SetDefault("meta:public-ipv4", {404, "x"});
  auto o = Fast(zone);
  o.type = "aws";
  Client c(o);
  ASSERT_TRUE(c.Online());
  EXPECT_EQ(zone.Count("meta:public-ipv4"), 3u);
  auto reg = zone.Requests(testing::kRegister);
  ASSERT_EQ(reg.size(), 1u);
  zmsg::NodeRegisterReq r;
  ASSERT_TRUE(utils::json::Decode(reg[0].body, r).ok());
  EXPECT_EQ(r.type, "aws");
  // Checked before the lookup below, because operator[] adds a missing key.
  EXPECT_EQ(r.aws.size(), 4u);
  EXPECT_EQ(r.aws["public-ipv4"], "");
}

// Calls leave from the configured local address, so nodes on 127.0.0.k
// show distinct addresses to the zone.
TEST(ZoneClient, CallsLeaveFromTheSourceAddress) {
  StandInZone zone("0.0.0.0:0");
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {{"127.0.0.7", true}, {"", true}, {"192.0.2.1", false}};
  for (const auto& k : cases) {
    auto o = Fast(zone);
    o.source_address = k.source;
    o.retry_wait = 10ms;
    Client c(o);
    auto out = c.ReportTaskStates({msg::TaskState{}});
    EXPECT_EQ(!out.error, k.ok) << k.source;
  }
  auto seen = zone.Requests(testing::kStates);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote_ip, "127.0.0.7");
  EXPECT_EQ(seen[1].remote_ip, "127.0.0.1");
}

TEST(HostFigures, CpuLineAndUsage) {
  auto a = ParseCpuLine("cpu  100 0 100 800 0 0 0 0 0 0");
  ASSERT_TRUE(a.ok());
  auto b = ParseCpuLine("cpu  150 0 150 900 0 0 0 0 0 0");
  ASSERT_TRUE(b.ok());
  // Lines parsed back to back could carry the same time, so the gap is set by hand.
  b->ts_us = a->ts_us + 1000;
  // From a to b the total grows from 1000 to 1200 and idle from 800 to 900: 100 of 200 ticks were
  // busy, which is 50 percent.
  EXPECT_EQ(CalcCpuUsage(*a, *b), 50);
  EXPECT_EQ(CalcCpuUsage(*b, *a), 50) << "samples are ordered by time";
  // No ticks between the samples gives 0 rather than a division by zero.
  EXPECT_EQ(CalcCpuUsage(*a, *a), 0);
  for (const char* bad : {"intr 1 2 3", "cpu0 1 2 3 4 5 6 7", "cpu 1 2 3"}) {
    auto r = ParseCpuLine(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "CPU regexp didn't not match");
  }
}

TEST(HostFigures, MemInfo) {
  std::stringstream ok("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable: 5 kB\nBuffers:          50 kB\nCached:          250 kB\n");
  auto m = ParseMemInfo(ok);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->total, 1000u * 1024);
  // Free counts MemFree, Buffers and Cached: 100 + 50 + 250 = 400 kB, so 60 percent of 1000 is
  // used. MemAvailable plays no part.
  EXPECT_EQ(m->free, 400u * 1024);
  EXPECT_EQ(MemUsage(*m), 60);
  std::stringstream short_one("MemTotal: 1000 kB\nMemFree: 100 kB\n");
  EXPECT_FALSE(ParseMemInfo(short_one).ok());
  EXPECT_EQ(MemUsage({}), 0);
  EXPECT_FALSE(GetOS().empty());
  for (const auto& a : GatherInterfaceAddrs()) {
    EXPECT_EQ(a.rfind("127.", 0), std::string::npos) << "loopback never counts: " << a;
    EXPECT_NE(a.find('/'), std::string::npos);
  }
}

}  // namespace
}  // namespace tarni::node::service
