// The node API in process, where a test needs parts the program does not
// let it reach (a storage entry that fails).
#include <gtest/gtest.h>

#include <stdexcept>

#include "node/api/api.h"
#include "node/service/tasks.h"
#include "wire/transfer/records.h"
#include "utils/utils/http/client.h"
#include "utils/utils/ids/ids.h"
#include "utils/utils/json/json.h"

namespace tarni::node::api {
namespace {

namespace http = utils::http;
namespace msg = transfer::msg;
using namespace std::chrono_literals;

// Claims one byte in total but throws from FreeSize, so an upload that asks it for room raises an
// exception inside the server. HandlerFaultAnswers500AndServingGoesOn relies on that.
class FaultyEntry : public service::StorageEntry {
 public:
  const std::string& Name() const override { return name_; }
  const std::string& Type() const override { return type_; }
  uint64_t TotalSize() const override { return 1; }
  uint64_t FreeSize() const override { throw std::runtime_error("statfs exploded"); }
  std::string String() const override { return "faulty"; }

 private:
  std::string name_ = "bad", type_ = "fs";
};

// Replaces just the throwing method, so a request gets as far as the comparison of sizes. Ten
// bytes are too few for the 1000 of Upload() and enough for the 5 asked for in
// StopEndsTheTaskAndFreesItsPort.
class FullEntry : public FaultyEntry {
 public:
  uint64_t FreeSize() const override { return 10; }
};

// The identity the router compares callers with. Post signs its token from the same three fields,
// so the calls here pass authorisation.
const zone::msg::NodeCallIdentity kMe{"aaaaaaaaaaaaaaaaaaaaaaaa", "5f1a2b3c4d5e6f7a8b9c0d1f",
                                      zone::msg::NodePasswordDigest("pw-1")};

// Members are destroyed in reverse order: the server goes first, then the tasks, then the storages
// and the manager they point to. Keep that order when adding one, or a pointer outlives its
// target.
struct Node {
  service::TaskManage mng{[](const auto&) { return service::PostOutcome{}; }};
  service::StorageMng storages;
  std::unique_ptr<service::TransferTasks> tasks;
  std::unique_ptr<http::Server> srv;
  explicit Node(std::shared_ptr<service::StorageEntry> entry) {
    storages.Add(std::move(entry));
    service::TasksOptions o;
    o.ports = std::make_shared<service::PortPool>(service::RandomPortScheduler::New(20000, 20999),
                                                  service::RandomPortScheduler::New(20000, 20999),
                                                  std::make_shared<service::PortCheckByListen>());
    o.storages = &storages;
    o.mng = &mng;
    o.auto_iptables = false;
    tasks = std::make_unique<service::TransferTasks>(o);
    // Port 0 lets the system pick a free port, which Post reads back through Port().
    srv = std::make_unique<http::Server>(BuildRouter({[] { return kMe; }, &mng, tasks.get(), false, false}),
                                         http::ServerOptions{.addr = "127.0.0.1:0"});
    // EXPECT, since a fatal assertion returns from its function and cannot stand in a constructor.
    EXPECT_TRUE(srv->Start().ok());
  }
  ~Node() { srv->Stop(); }
  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    http::CallOptions co;
    co.timeout = 10s;
    auto r = http::Perform("POST", "http://127.0.0.1:" + std::to_string(srv->Port()) + "/node/api/v1" + path, body,
                           {{"Authorization", "Bearer " + *zone::msg::NodeCallToken(kMe.zone_id, kMe.node_id,
                                                                                     kMe.password_digest)}},
                           co);
    // A call that got no answer shows as status -1, apart from every HTTP status.
    if (!r.ok()) return {-1, r.error().message};
    return {r->status, r->body};
  }
};

std::string Upload() {
  msg::UploadReq r;
  r.task_id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  r.file.id = "6f1a2b3c4d5e6f7a8b9c0d1e";
  r.segments = {r.file.id + "-1"};
  r.size = 1000;
  return utils::json::Encode(r);
}

TEST(NodeApiInProcess, HandlerFaultAnswers500AndServingGoesOn) {
  Node n(std::make_shared<FaultyEntry>());
  // Repeated to show that one fault does not take down the server or block later requests.
  for (int i = 0; i < 3; ++i) {
    auto r = n.Post("/upload", Upload());
    EXPECT_EQ(r.first, 500);
    EXPECT_EQ(r.second, "");
  }
  auto ok = n.Post("/tasks/stop", "[]");
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(ok.second, "null");
  // The three failed creations left no task behind.
  EXPECT_EQ(n.mng.Count(), 0u);
}

TEST(NodeApiInProcess, NoRoomAnswers153) {
  Node n(std::make_shared<FullEntry>());
  auto r = n.Post("/upload", Upload());
  EXPECT_EQ(r.first, 500);
  EXPECT_EQ(r.second, R"({"errno":153,"errmsg":"no storage space"})");
}

TEST(NodeApiInProcess, StopEndsTheTaskAndFreesItsPort) {
  Node n(std::make_shared<FullEntry>());
  msg::UploadReq r;
  r.task_id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  r.file.id = "6f1a2b3c4d5e6f7a8b9c0d1e";
  r.size = 5;
  auto a = n.Post("/upload", utils::json::Encode(r));
  ASSERT_EQ(a.first, 200) << a.second;
  EXPECT_EQ(n.mng.Count(), 1u);
  ASSERT_EQ(n.Post("/tasks/stop", "[\"5f1a2b3c4d5e6f7a8b9c0d1e\"]").first, 200);
  // The stop answer may come before the task has left the manager, so the count is polled for up
  // to 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && n.mng.Count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.mng.Count(), 0u);
}

// A segment id is the file id, one hyphen and digits. The refused rows each break one part: no
// digits, no hyphen, a letter after the digit, a second hyphen, another file id, and eleven
// digits.
TEST(Ids, Table) {
  struct Case {
    std::string seg;
    bool ok;
  } cases[] = {{"6f1a2b3c4d5e6f7a8b9c0d1e-1", true},   {"6f1a2b3c4d5e6f7a8b9c0d1e-0", true},
               {"6f1a2b3c4d5e6f7a8b9c0d1e-", false},   {"6f1a2b3c4d5e6f7a8b9c0d1e", false},
               {"6f1a2b3c4d5e6f7a8b9c0d1e-1a", false}, {"6f1a2b3c4d5e6f7a8b9c0d1e--1", false},
               {"7f1a2b3c4d5e6f7a8b9c0d1e-1", false},  {"6f1a2b3c4d5e6f7a8b9c0d1e-12345678901", false}};
  for (const auto& c : cases) EXPECT_EQ(service::IsSegmentOf(c.seg, "6f1a2b3c4d5e6f7a8b9c0d1e"), c.ok) << c.seg;
  EXPECT_TRUE(utils::IsObjectId("ABCDEF0123456789abcdef01", utils::HexCase::kAny));
  EXPECT_FALSE(utils::IsObjectId("ABCDEF0123456789abcdef0g", utils::HexCase::kAny));
  EXPECT_FALSE(utils::IsObjectId("", utils::HexCase::kAny));
}

}  // namespace
}  // namespace tarni::node::api
