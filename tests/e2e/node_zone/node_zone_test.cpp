// A node's task states reach the transfer service through the real zone
// program, every one and in order, when the zone is away for a while in the
// middle of an upload, and when the node is stopped in the middle of one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "wire/transfer/records.h"
#include "utils/testing/program.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "zone/app/tests/zone_env.h"
#include "zone/app/tests/zone_peers.h"
#include "zone/models/models.h"
#include "wire/zone/node_call.h"

namespace tarni::e2e {
namespace {

using namespace std::chrono_literals;
using tarni::testing::Profile;
using tarni::testing::ProgramRunner;
namespace msg = transfer::msg;
namespace ztest = zone::testing;

constexpr const char* kCenter = "mc1";
const std::string kFileId = "6f1a2b3c4d5e6f7a8b9c0d1e";

template <class F>
bool WaitFor(F cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The real zone (SQLite) with a stand-in transfer service as its manage
// centre, and a common node registered at it.
class NodeWithZone : public ::testing::Test {
 protected:
  void SetUp() override {
    transfer_ = std::make_unique<ztest::TransferStandIn>(kCenter);
    zone_ = std::make_unique<ztest::ZoneEnv>("sqlite3");
    ASSERT_NO_FATAL_FAILURE(ztest::AddManageCenter(*zone_, kCenter, transfer_->url));
    zone_->StartServing();
    node_ = std::make_unique<ProgramRunner>(TARNI_NODE_BIN, "tarni3/node");
    int lo = 1024 + int((getpid() * 7919u) % 24000u);
    node_->WriteProfile(Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {}},
        {"db", {{"driver", "sqlite3"}, {"source", node_->root() + "/node.db"}}},
        {"api", {{"addr", "127.0.0.1:" + std::to_string(node_->port())}}},
        {"global",
         {{"zone_url", zone_->prog.Url()}, {"auto_iptables", "false"}, {"register_key", ztest::kRegisterKey}}},
        {"account", {}},
        {"ubex", {{"port_range", std::to_string(lo) + "," + std::to_string(lo + 200)},
                  {"tcp_port_range", std::to_string(lo) + "," + std::to_string(lo + 200)}}},
        {"storage", {{"entries", "local"}}},
        {"local", {{"type", "fs"}, {"mnt_path", node_->root()}}},
    });
    node_->Start();
    ASSERT_TRUE(node_->WaitServing()) << node_->Log();
    // The zone's credential for this node, signed with the digest the zone
    // keeps in the node's row.
    std::string cfg = tarni::testing::ReadWholeFile(node_->root() + "/tarni3/node/config.ini");
    size_t at = cfg.find("node_id = ");
    ASSERT_NE(at, std::string::npos) << cfg;
    auto row = zone::models::GetNode(zone_->db.db(), cfg.substr(at + 10, 24));
    ASSERT_TRUE(row.ok()) << row.error().message;
    auto token = zone::msg::NodeCallToken(ztest::kZoneId, row->id, row->password);
    ASSERT_TRUE(token.ok());
    credential_ = "Bearer " + *token;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "--- node\n%s\n--- zone\n%s\n", node_ ? node_->Log().c_str() : "",
                   zone_ ? zone_->prog.Log().c_str() : "");
    }
  }

  // An upload of two segments of `first` and 25,000 bytes, written for the
  // client; the node's answer.
  msg::TaskRsp StartUpload(const std::string& task_id, uint64_t first = 40000) {
    req_.task_id = task_id;
    req_.manage_center_codename = kCenter;
    req_.file.id = kFileId;
    req_.file.package_id = "pkg";
    req_.file.storage_mode = 1;
    req_.file.profile.name = "whole.bin";
    req_.file.profile.path = "in";
    req_.file.profile.size = first + 25000;
    req_.file.num_segs = 2;
    req_.file.seg_avg_size = first;
    req_.file.seg_start_no = 1;
    req_.segments = {kFileId + "-1", kFileId + "-2"};
    req_.size = first + 25000;
    data_ = std::string(first, 'a') + std::string(25000, 'b');
    client_dir_ = node_->root() + "/client";
    mkdir(client_dir_.c_str(), 0700);
    std::ofstream(client_dir_ + "/" + req_.segments[0], std::ios::binary) << data_.substr(0, first);
    std::ofstream(client_dir_ + "/" + req_.segments[1], std::ios::binary) << data_.substr(first);
    utils::http::CallOptions o;
    o.timeout = 30s;
    o.own_connection = true;
    auto r = utils::http::Perform("POST", node_->Url() + "/node/api/v1/upload", utils::json::Encode(req_),
                                  {{"Content-Type", "application/json"}, {"Authorization", credential_}}, o);
    msg::TaskRsp rsp;
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message);
    if (r.ok()) {
      EXPECT_TRUE(utils::json::Decode(r->body, rsp).ok()) << r->body;
    }
    return rsp;
  }
  // The client's put of a segment (at `rate` bit/s when given); its exit status.
  int PutStatus(const msg::TaskRsp& rsp, size_t seg, const std::string& rate = "") {
    std::string cmd = std::string(TARNI_UBEXCP_BIN) + " put 127.0.0.1 " + std::to_string(rsp.port) + " " +
                      req_.segments[seg] + " -d " + client_dir_ + " -a -v 0" + (rate.empty() ? "" : " -r " + rate) +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  void Put(const msg::TaskRsp& rsp, size_t seg) { ASSERT_EQ(PutStatus(rsp, seg), 0) << req_.segments[seg]; }
  // The states of the task the transfer service got from the zone, in
  // order, without the progress reports of a segment in transfer.
  std::vector<std::pair<std::string, int64_t>> Forwarded() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& call : transfer_->Calls("/tasks/state")) {
      std::vector<msg::TaskState> batch;
      EXPECT_TRUE(utils::json::Decode(call["body"].get<std::string>(), batch).ok());
      for (const auto& s : batch)
        if (s.task_id == req_.task_id && (s.IsWholeTask() || s.state != 1)) out.emplace_back(s.segment_id, s.state);
    }
    return out;
  }
  bool Holds(const std::pair<std::string, int64_t>& state) {
    for (const auto& s : Forwarded())
      if (s == state) return true;
    return false;
  }

  std::unique_ptr<ztest::TransferStandIn> transfer_;
  std::unique_ptr<ztest::ZoneEnv> zone_;
  std::unique_ptr<ProgramRunner> node_;
  msg::UploadReq req_;
  std::string data_, client_dir_;
  std::string credential_;  // the zone's Authorization value for the node
};

// The zone stops after the first segment and comes back 15 s later, after
// the upload ended: the second segment's and the end's states were kept by
// the node through the outage and arrive, after those sent before it, in
// the order they happened.
TEST_F(NodeWithZone, ZoneAwayFifteenSecondsLosesNoState) {
  auto rsp = StartUpload("5f1a2b3c4d5e6f7a8b9c0d01");
  ASSERT_NE(rsp.port, 0);
  ASSERT_NO_FATAL_FAILURE(Put(rsp, 0));
  ASSERT_TRUE(WaitFor([&] { return Holds({req_.segments[0], 2}); }, 60s)) << "first segment before the outage";
  EXPECT_EQ(zone_->prog.Stop(), 0);
  const auto down = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Put(rsp, 1));
  ASSERT_TRUE(WaitFor([&] { return node_->Log().find("ready to end2.2") != std::string::npos; }, 60s))
      << "the task ended while the zone was away";
  std::this_thread::sleep_until(down + 15s);
  zone_->prog.Start();
  ASSERT_TRUE(zone_->prog.WaitServing());
  ASSERT_TRUE(WaitFor([&] { return Holds({"", 2}); }, 120s)) << "the end of the task after the outage";
  EXPECT_EQ(Forwarded(), (std::vector<std::pair<std::string, int64_t>>{
                             {"", 1}, {req_.segments[0], 2}, {req_.segments[1], 2}, {"", 2}}));
  EXPECT_EQ(tarni::testing::ReadWholeFile(node_->root() + "/pkg/in/whole.bin"), data_);
  EXPECT_EQ(node_->Stop(), 0);
}

// A node stopped in the middle of an upload (a segment of 4 MB on its way
// at 2 Mbit/s, some 16 s) tells the zone that the segment and the task ended
// interrupted (state 3) before it exits.
TEST_F(NodeWithZone, StoppedNodeReportsTheInterruptedTask) {
  auto rsp = StartUpload("5f1a2b3c4d5e6f7a8b9c0d02", 4000000);
  ASSERT_NE(rsp.port, 0);
  std::thread client([&] { (void)PutStatus(rsp, 0, "2000000"); });  // cut short by the stop
  ASSERT_TRUE(WaitFor([&] { return Holds({"", 1}); }, 60s)) << "the upload started";
  ASSERT_EQ(kill(node_->pid(), SIGTERM), 0);
  EXPECT_EQ(node_->WaitExit(60s), 0);
  client.join();
  EXPECT_TRUE(Holds({"", 3})) << "the end state was posted before the node exited";
  EXPECT_EQ(Forwarded(), (std::vector<std::pair<std::string, int64_t>>{{"", 1}, {req_.segments[0], 3}, {"", 3}}));
}

}  // namespace
}  // namespace tarni::e2e
