// Transfer tasks served over Ubex into a file-system entry, driven by the
// real ubexcp client: uploads in every storage mode and back end, the
// downloads of what was stored, the handshake checks and the task's ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/service/s3_cache.h"
#include "node/service/storage.h"
#include "node/service/task_mng.h"
#include "node/service/tasks.h"
#include "node/service/ubex_run.h"
#include "ubex/ubex.h"
#include "utils/testing/free_port.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::node::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test processes run side by side: each has its own file id (so a client
// that meets another process's endpoint is refused, not served) and its own
// stretch of ports.
std::string ProcessFileId() {
  char b[32];
  std::snprintf(b, sizeof b, "%08x5f1a2b3c4d5e6f7a", unsigned(getpid()));
  return b;
}
const std::string kFileId = ProcessFileId();
int PortBase() { return 21000 + int((unsigned(getpid()) * 7919u) % 9000u); }
const std::string kPkg = "6a1a2b3c4d5e6f7a8b9c0d10";

std::string TaskId(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "7e00000000000000000000%02x", i);
  return b;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// Runs ubexcp and answers its exit status.
int Ubexcp(const std::string& op, uint16_t port, const std::string& name, const fs::path& dir, int backend,
           bool auth = true, const std::string& extra = "") {
  std::string cmd = std::string(TARNI_UBEXCP_BIN) + " " + op + " 127.0.0.1 " + std::to_string(port) + " " + name +
                    " -d " + dir.string() + " -b " + std::to_string(backend) + (auth ? " -a" : "") + " " + extra +
                    " -v 0 >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class UbexTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureUbexInit();
    char tmpl[] = "/tmp/tarni-node-ubex-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "mnt");
    auto e = FileSystemEntry::New("disk", "fs", (root_ / "mnt").string(), 1);
    ASSERT_TRUE(e.ok());
    entry_ = *e;
    storages_.Add(entry_);
    auto d = utils::db::Database::Open("sqlite3", (root_ / "node.db").string(), {.quiet = true});
    ASSERT_TRUE(d.ok()) << d.error().message;
    db_ = std::move(*d);
    ASSERT_TRUE(CreateS3CacheTable(*db_).ok());
    auto b = S3Entry::New("bucket", (root_ / "bucket").string(), (root_ / "cache").string(), "", db_.get());
    ASSERT_TRUE(b.ok());
    s3_ = *b;
    s3_->SetRetryWait(10ms);
    storages_.Add(s3_);
    TasksOptions o;
    o.ports = std::make_shared<PortPool>(RandomPortScheduler::New(PortBase(), PortBase() + 1499),
                                         RandomPortScheduler::New(PortBase(), PortBase() + 1499),
                                         std::make_shared<PortCheckByListen>());
    o.storages = &storages_;
    o.mng = &mng_;
    o.auto_iptables = true;
    o.firewall = [this](bool insert, std::string_view proto, uint16_t port) {
      std::lock_guard<std::mutex> l(mu_);
      (insert ? rules_in_ : rules_out_).push_back(std::string(proto) + ":" + std::to_string(port));
      return utils::Status::Ok();
    };
    o.accept_timeout_us = accept_timeout_us_;
    o.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> l(mu_);
      pauses_.push_back(d);
    };
    o.notify_transfer = [this](const std::string& ev, const std::string& user, const std::string& pkg) {
      std::lock_guard<std::mutex> l(mu_);
      notices_.push_back(ev + " " + user + " " + pkg);
      return utils::Status::Ok();
    };
    {
      namespace http = utils::http;
      http::Router r;
      for (std::string path : {"/enqueue/archive", "/enqueue/retrieve", "/enqueue/reindex"})
        r.POST(path, {[this, path](http::Context& c) {
                 Posted p{path, c.req.body, "", std::chrono::steady_clock::now()};
                 p.key = c.req.Header("x-tarni-enqueue-key");
                 EXPECT_EQ(c.req.Header("x-tarni-service-key"), "") << "a node holds no installation key";
                 int status;
                 {
                   std::lock_guard<std::mutex> l(mu_);
                   posted_.push_back(p);
                   status = producer_status_;
                 }
                 c.Json(status, "null");
               }});
      producer_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
      ASSERT_TRUE(producer_->Start().ok());
      o.archive = std::make_shared<ArchiveClient>(ArchiveClientOptions{
          .url = "http://127.0.0.1:" + std::to_string(producer_->Port()), .enqueue_key = "svc-key"});
    }
    o.ubex_test_port = test_port_ = FreeUdpPort();
    o.zone_id = [] { return std::string("zoneA"); };
    o.node_id = [] { return std::string("nodeB"); };
    tasks_ = std::make_unique<TransferTasks>(o);
  }
  void TearDown() override {
    tasks_.reset();
    producer_->Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Three segments: 2 × 70000 bytes and 33333.
  msg::UploadReq Upload(const std::string& task_id, int mode, int backend) {
    msg::UploadReq r;
    r.task_id = task_id;
    r.manage_center_codename = "mc";
    r.file.id = kFileId;
    r.file.package_id = kPkg;
    r.file.storage_mode = mode;
    r.file.num_segs = 3;
    r.file.seg_avg_size = 70000;
    r.file.seg_start_no = 1;
    r.file.profile.name = "data.bin";
    r.file.profile.path = "a/b";
    r.file.profile.size = 2 * 70000 + 33333;
    r.ubex_backend = backend;
    for (int i = 1; i <= 3; ++i) r.segments.push_back(kFileId + "-" + std::to_string(i));
    r.size = r.file.profile.size;
    return r;
  }

  // The client's segment files "<file id>-<n>" of `whole`.
  void SplitInto(const std::string& whole, const fs::path& dir) {
    for (int i = 0; i < 3; ++i)
      WriteAll(dir / (kFileId + "-" + std::to_string(i + 1)), whole.substr(size_t(i) * 70000, 70000));
  }

  std::vector<msg::TaskState> StatesOf(const std::string& task_id) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<msg::TaskState> out;
    for (const auto& s : states_)
      if (s.task_id == task_id) out.push_back(s);
    return out;
  }

  // Waits for the task's end report (a whole-task state after the start).
  std::optional<msg::TaskState> WaitEnd(const std::string& task_id, std::chrono::seconds limit = 90s) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<msg::TaskState> end;
    cv_.wait_for(l, limit, [&] {
      for (const auto& s : states_)
        if (s.task_id == task_id && s.IsWholeTask() && s.state != 1) end = s;
      return end.has_value();
    });
    return end;
  }
  // Whether the task's end report came within `limit`.
  bool WaitEndFor(const std::string& task_id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& s : states_)
        if (s.task_id == task_id && s.IsWholeTask() && s.state != 1) return true;
      return false;
    });
  }
  void WaitStart(const std::string& task_id) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 60s, [&] {
      for (const auto& s : states_)
        if (s.task_id == task_id && s.IsWholeTask() && s.state == 1) return true;
      return false;
    });
  }
  // Waits until the task has left the manager (its run is over).
  void WaitGone(const std::string& task_id) {
    for (int i = 0; i < 600 && mng_.Find(task_id); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(mng_.Find(task_id), nullptr);
  }

  static uint16_t FreeUdpPort() { return static_cast<uint16_t>(tarni::testing::FreePort(SOCK_DGRAM)); }

  struct Posted {
    std::string path, body, key;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Posted> posted_;
  int producer_status_ = 202;
  std::unique_ptr<utils::http::Server> producer_;

  int accept_timeout_us_ = 5000000;
  uint16_t test_port_ = 0;
  fs::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<msg::TaskState> states_;
  std::vector<std::string> rules_in_, rules_out_;
  TaskManage mng_{[this](const std::vector<msg::TaskState>& s) {
                    {
                      std::lock_guard<std::mutex> l(mu_);
                      states_.insert(states_.end(), s.begin(), s.end());
                    }
                    cv_.notify_all();
                    return PostOutcome{};
                  },
                  ReporterOptions{.batch_size = 20, .batch_wait = 10ms, .post_gap = 10ms}};
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> notices_;
  std::unique_ptr<utils::db::Database> db_;
  StorageMng storages_;
  std::shared_ptr<FileSystemEntry> entry_;
  std::shared_ptr<S3Entry> s3_;
  std::unique_ptr<TransferTasks> tasks_;
};

// Upload in every storage mode over both back ends, then the download of
// what was stored, byte for byte.
TEST_F(UbexTaskTest, UploadAndDownloadEveryModeAndBackend) {
  mng_.reporter().Start();
  int n = 0;
  for (int backend : {0, 1}) {
    for (int mode : {0, 1, 2}) {
      SCOPED_TRACE("backend " + std::to_string(backend) + " mode " + std::to_string(mode));
      const std::string whole = RandomBytes(2 * 70000 + 33333, unsigned(10 * backend + mode));
      fs::path up = root_ / ("up" + std::to_string(n));
      SplitInto(whole, up);
      auto req = Upload(TaskId(++n), mode, backend);
      msg::TaskRsp rsp;
      ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
      ASSERT_GT(rsp.port, 0);
      const std::string path = mode == 0 ? kPkg + "/" + kFileId : kPkg + "/a/b/data.bin";
      EXPECT_EQ(rsp.storage_url, "fs://zoneA/nodeB/disk/" + path);
      for (const auto& seg : req.segments) ASSERT_EQ(Ubexcp("put", uint16_t(rsp.port), seg, up, backend), 0) << seg;
      auto end = WaitEnd(req.task_id);
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->state, 2);
      // Start, one finished state per segment, the end, in that order.
      auto st = StatesOf(req.task_id);
      std::vector<msg::TaskState> events;
      for (const auto& s : st)
        if (s.IsWholeTask() || s.state != 1) events.push_back(s);
      ASSERT_EQ(events.size(), 5u);
      EXPECT_TRUE(events.front().IsWholeTask());
      EXPECT_EQ(events.front().state, 1);
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(events[size_t(i)].segment_id, req.segments[size_t(i - 1)]);
        EXPECT_EQ(events[size_t(i)].state, 2);
        EXPECT_EQ(events[size_t(i)].accu_bytes, i < 3 ? 70000u : 33333u);
      }
      EXPECT_EQ(events.back().total_bytes, whole.size());
      fs::path mnt = root_ / "mnt";
      if (mode == 0) {
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(ReadAll(mnt / kPkg / kFileId / req.segments[size_t(i)]), whole.substr(size_t(i) * 70000, 70000));
      } else {
        EXPECT_EQ(ReadAll(mnt / kPkg / "a/b/data.bin"), whole);
      }
      WaitGone(req.task_id);

      // The download of the stored file.
      msg::DownloadReq d;
      static_cast<msg::BaseTask&>(d) = req;
      d.task_id = TaskId(++n);
      d.file.storage = rsp.storage_url;
      msg::TaskRsp drsp;
      ASSERT_FALSE(tasks_->CreateDownloadTask(d, &drsp).has_value());
      fs::path down = root_ / ("down" + std::to_string(n));
      fs::create_directories(down);
      std::string got;
      for (const auto& seg : d.segments) {
        ASSERT_EQ(Ubexcp("get", uint16_t(drsp.port), seg, down, backend), 0) << seg;
        got += ReadAll(down / seg);
      }
      EXPECT_EQ(got, whole);
      auto dend = WaitEnd(d.task_id);
      ASSERT_TRUE(dend.has_value());
      EXPECT_EQ(dend->state, 2);
      WaitGone(d.task_id);
    }
  }
  // Every task's firewall rule went in and out again.
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(rules_in_.size(), size_t(n));
  EXPECT_EQ(std::multiset<std::string>(rules_in_.begin(), rules_in_.end()),
            std::multiset<std::string>(rules_out_.begin(), rules_out_.end()));
}

// Handshakes without the digest, for a segment of another file, or with a
// size other than the segment's are refused before any file exists.
TEST_F(UbexTaskTest, HandshakeChecksRefuseBeforeAnyFile) {
  mng_.reporter().Start();
  int n = 0;
  for (int backend : {0, 1}) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE("backend " + std::to_string(backend) + " mode " + std::to_string(mode));
      fs::path up = root_ / ("bad" + std::to_string(n));
      const std::string seg = kFileId + "-1";
      WriteAll(up / seg, RandomBytes(70000, 1));
      WriteAll(up / (kFileId + "-2"), RandomBytes(70001, 2));  // one byte too many
      auto req = Upload(TaskId(++n), mode, backend);
      req.file.package_id = "pkg" + std::to_string(n);
      msg::TaskRsp rsp;
      ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
      EXPECT_NE(Ubexcp("put", uint16_t(rsp.port), seg, up, backend, /*auth=*/false), 0);
      EXPECT_NE(Ubexcp("put", uint16_t(rsp.port), kFileId + "-2", up, backend), 0);
      fs::path dir = root_ / "mnt" / req.file.package_id / (mode == 0 ? kFileId : "a/b");
      EXPECT_FALSE(fs::exists(dir / seg));
      EXPECT_FALSE(fs::exists(dir / (kFileId + "-2")));
      EXPECT_FALSE(fs::exists(dir / "data.bin"));
      // The task goes on: the right client still gets through.
      EXPECT_EQ(Ubexcp("put", uint16_t(rsp.port), seg, up, backend), 0);
      // A stop keeps the 2 of the last connection.
      mng_.StopTask(req.task_id);
      auto end = WaitEnd(req.task_id);
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->state, 2);
      EXPECT_TRUE(fs::exists(dir / (mode == 0 ? seg : "data.bin")));
      WaitGone(req.task_id);
      for (const auto& s : StatesOf(req.task_id)) EXPECT_TRUE(s.IsWholeTask() || s.segment_id == seg) << s.String();
    }
  }
}

class UbexTaskShortAcceptTest : public UbexTaskTest {
 protected:
  UbexTaskShortAcceptTest() { accept_timeout_us_ = 200000; }
};

// No client: three accepts in a row see nobody, the task ends 3 with its
// rule removed and leaves the manager; a second task of a live id is
// refused.
TEST_F(UbexTaskShortAcceptTest, NoClientEndsThreeAndDuplicateRefused) {
  mng_.reporter().Start();
  auto req = Upload(TaskId(1), 0, 0);
  msg::TaskRsp rsp;
  ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
  msg::TaskRsp rsp2;
  auto dup = tasks_->CreateUploadTask(req, &rsp2);
  EXPECT_TRUE(dup.has_value());
  auto end = WaitEnd(req.task_id);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, 3);
  WaitGone(req.task_id);
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(rules_in_, std::vector<std::string>{"udp:" + std::to_string(rsp.port)});
  EXPECT_EQ(rules_out_, rules_in_);
  // Nobody connected: the end report alone.
  EXPECT_EQ(states_.size(), 1u);
}

// A stop during a transfer stops the connection: the segment and the task
// end with 3.
TEST_F(UbexTaskTest, StopMidTransferEndsThree) {
  mng_.reporter().Start();
  auto req = Upload(TaskId(1), 0, 0);
  req.file.seg_avg_size = 4000000;
  req.file.num_segs = 1;
  req.file.profile.size = 4000000;
  req.segments = {kFileId + "-1"};
  fs::path up = root_ / "slow";
  WriteAll(up / req.segments[0], RandomBytes(4000000, 3));
  msg::TaskRsp rsp;
  ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
  std::thread client([&] { Ubexcp("put", uint16_t(rsp.port), req.segments[0], up, 0, true, "-r 4000000"); });
  WaitStart(req.task_id);
  mng_.StopTask(req.task_id);
  auto end = WaitEnd(req.task_id);
  client.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, 3);
  auto st = StatesOf(req.task_id);
  bool seg_reported = false;
  for (const auto& s : st)
    if (s.segment_id == req.segments[0] && s.state == 3) seg_reported = true;
  EXPECT_TRUE(seg_reported);
}

// Uploads into the object-storage entry: the data reach the bucket under
// the reversed package id and leave the cache; a copy that fails keeps the
// cache copy, reports the segment 4 and ends the task 3.
TEST_F(UbexTaskTest, ObjectStorageUploadAndFailingCopy) {
  mng_.reporter().Start();
  const std::string rev(kPkg.rbegin(), kPkg.rend());
  int n = 0;
  for (int mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string whole = RandomBytes(2 * 70000 + 33333, unsigned(40 + mode));
    fs::path up = root_ / ("s3up" + std::to_string(mode));
    SplitInto(whole, up);
    auto req = Upload(TaskId(++n), mode, 0);
    req.storage_name = "bucket";
    msg::TaskRsp rsp;
    ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
    EXPECT_EQ(rsp.storage_url, "s3://zoneA/nodeB/bucket/" + rev + (mode == 0 ? "/" + kFileId : "/a/b/data.bin"));
    for (const auto& seg : req.segments) ASSERT_EQ(Ubexcp("put", uint16_t(rsp.port), seg, up, 0), 0) << seg;
    auto end = WaitEnd(req.task_id);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->state, 2);
    if (mode == 0) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadAll(root_ / "bucket" / rev / kFileId / req.segments[size_t(i)]),
                  whole.substr(size_t(i) * 70000, 70000));
    } else {
      EXPECT_EQ(ReadAll(root_ / "bucket" / rev / "a/b/data.bin"), whole);
    }
    EXPECT_TRUE(fs::is_empty(root_ / "cache"));
    EXPECT_EQ(s3_->CacheUsedSize(), 0u);
    WaitGone(req.task_id);
  }
  // Each segment that went into the bucket (or was marked) paused 3 s
  // before its connection closed.
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(6, 3000ms));
    pauses_.clear();
  }

  // The bucket cannot take the second segment (a folder stands where its
  // file would go).
  const std::string whole = RandomBytes(2 * 70000 + 33333, 50);
  fs::path up = root_ / "s3fail";
  SplitInto(whole, up);
  auto req = Upload(TaskId(++n), 0, 0);
  req.file.package_id = "failpkg";
  req.storage_name = "bucket";
  fs::create_directories(root_ / "bucket/gkpliaf" / kFileId / req.segments[1]);
  msg::TaskRsp rsp;
  ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
  ASSERT_EQ(Ubexcp("put", uint16_t(rsp.port), req.segments[0], up, 0), 0);
  ASSERT_EQ(Ubexcp("put", uint16_t(rsp.port), req.segments[1], up, 0), 0);
  auto end = WaitEnd(req.task_id);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, 3);
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& s : StatesOf(req.task_id))
    if (s.IsWholeTask() || s.state != 1) seen.emplace_back(s.segment_id, s.state);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{
                      {"", 1}, {req.segments[0], 2}, {req.segments[1], 4}, {"", 3}}));
  EXPECT_EQ(ReadAll(root_ / "cache" / req.segments[1]), whole.substr(70000, 70000));
  EXPECT_FALSE(fs::exists(root_ / "cache" / req.segments[0]));
  WaitGone(req.task_id);
  // The copy that failed made no pause.
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(1, 3000ms));
}

// An upload into the object-storage entry notes its segment in s3_cache
// once bytes arrived, so the cache use counts it while it runs; the row
// goes with the cache copy.
TEST_F(UbexTaskTest, ObjectStorageCacheUseWhileUploading) {
  mng_.reporter().Start();
  auto req = Upload(TaskId(1), 0, 0);
  req.storage_name = "bucket";
  req.file.seg_avg_size = 1000000;
  req.file.num_segs = 1;
  req.file.profile.size = 1000000;
  req.segments = {kFileId + "-1"};
  fs::path up = root_ / "s3slow";
  const std::string data = RandomBytes(1000000, 7);
  WriteAll(up / req.segments[0], data);
  msg::TaskRsp rsp;
  ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
  // About 2 s at 4 Mbit/s: the statistics see it more than once.
  std::thread client([&] { EXPECT_EQ(Ubexcp("put", uint16_t(rsp.port), req.segments[0], up, 0, true, "-r 4000000"), 0); });
  bool counted = false;
  for (int i = 0; i < 600 && !counted && !WaitEndFor(req.task_id, 0ms); ++i) {
    counted = s3_->CacheUsedSize() == 1000000u;
    if (!counted) std::this_thread::sleep_for(10ms);
  }
  client.join();
  EXPECT_TRUE(counted);
  auto end = WaitEnd(req.task_id);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, 2);
  const std::string rev(kPkg.rbegin(), kPkg.rend());
  EXPECT_TRUE(ReadAll(root_ / "bucket" / rev / kFileId / req.segments[0]) == data) << "the bucket copy differs";
  EXPECT_EQ(s3_->CacheUsedSize(), 0u);
  auto rows = db_->QueryInt64("SELECT COUNT(*) FROM s3_cache");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 0);
}

// An upload into the object-storage entry stopped in the middle of its
// segment leaves the part and its resume file in the cache, counted in the
// cache use; the file's removal takes both and the count goes to 0.
TEST_F(UbexTaskTest, ObjectStorageStoppedUploadIsRemovedWithItsFile) {
  mng_.reporter().Start();
  auto req = Upload(TaskId(1), 0, 0);
  req.storage_name = "bucket";
  req.file.seg_avg_size = 4000000;
  req.file.num_segs = 1;
  req.file.profile.size = 4000000;
  req.segments = {kFileId + "-1"};
  fs::path up = root_ / "s3stop";
  WriteAll(up / req.segments[0], RandomBytes(4000000, 9));
  msg::TaskRsp rsp;
  ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
  // About 16 s at 2 Mbit/s: stopped long before it ends.
  std::thread client([&] { Ubexcp("put", uint16_t(rsp.port), req.segments[0], up, 0, true, "-r 2000000"); });
  bool counted = false;
  for (int i = 0; i < 1000 && !counted; ++i) {
    counted = s3_->CacheUsedSize() == 4000000u;
    if (!counted) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(counted);
  mng_.StopTask(req.task_id);
  auto end = WaitEnd(req.task_id);
  client.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, 3);
  WaitGone(req.task_id);
  EXPECT_TRUE(fs::exists(root_ / "cache" / req.segments[0])) << "the part stays for a resumed upload";
  EXPECT_EQ(s3_->CacheUsedSize(), 4000000u);
  ASSERT_TRUE(tasks_->DeleteFile([&] {
                       auto f = req.file;
                       f.storage = rsp.storage_url;
                       return f;
                     }())
                  .ok());
  EXPECT_TRUE(fs::is_empty(root_ / "cache"));
  EXPECT_EQ(s3_->CacheUsedSize(), 0u);
}

// A download task's endpoint takes no put (which would overwrite the stored
// file) and an upload's no get, over both back ends; the right direction
// still gets through.
TEST_F(UbexTaskTest, HandshakeInTheWrongDirectionIsRefused) {
  mng_.reporter().Start();
  int n = 0;
  for (int backend : {0, 1}) {
    SCOPED_TRACE("backend " + std::to_string(backend));
    const std::string pkg = "dirpkg" + std::to_string(backend);
    const std::string seg = kFileId + "-1";
    const std::string stored = RandomBytes(70000, unsigned(80 + backend));
    const fs::path stored_at = root_ / "mnt" / pkg / kFileId / seg;
    WriteAll(stored_at, stored);
    fs::path other = root_ / ("other" + std::to_string(backend));
    WriteAll(other / seg, RandomBytes(70000, unsigned(90 + backend)));

    auto up = Upload(TaskId(++n), 0, backend);
    up.file.package_id = pkg;
    msg::DownloadReq d;
    static_cast<msg::BaseTask&>(d) = up;
    d.file.storage = "fs://zoneA/nodeB/disk/" + pkg + "/" + kFileId;
    d.segments = {seg};
    msg::TaskRsp drsp;
    ASSERT_FALSE(tasks_->CreateDownloadTask(d, &drsp).has_value());
    EXPECT_NE(Ubexcp("put", uint16_t(drsp.port), seg, other, backend), 0);
    EXPECT_TRUE(ReadAll(stored_at) == stored) << "the stored file changed";
    fs::path got = root_ / ("got" + std::to_string(backend));
    fs::create_directories(got);
    ASSERT_EQ(Ubexcp("get", uint16_t(drsp.port), seg, got, backend), 0);
    EXPECT_TRUE(ReadAll(got / seg) == stored) << "the download differs";
    auto dend = WaitEnd(d.task_id);
    ASSERT_TRUE(dend.has_value());
    EXPECT_EQ(dend->state, 2);
    WaitGone(d.task_id);

    // An upload task serves no get of what it holds so far.
    auto u = Upload(TaskId(++n), 0, backend);
    u.file.package_id = pkg + "u";
    u.segments = {seg};
    msg::TaskRsp ursp;
    ASSERT_FALSE(tasks_->CreateUploadTask(u, &ursp).has_value());
    fs::path got2 = root_ / ("got2" + std::to_string(backend));
    fs::create_directories(got2);
    EXPECT_NE(Ubexcp("get", uint16_t(ursp.port), seg, got2, backend), 0);
    EXPECT_EQ(Ubexcp("put", uint16_t(ursp.port), seg, other, backend), 0);
    mng_.StopTask(u.task_id);
    ASSERT_TRUE(WaitEnd(u.task_id).has_value());
    WaitGone(u.task_id);
  }
}

// When the archive folder cannot be prepared the zone hears
// "failed_archive", the empty folder path goes and nothing is posted; a
// failed post tells nobody.
TEST_F(UbexTaskTest, ArchiveFolderFailureNotifiesTheZone) {
  // An entry whose write folder cannot be made: a plain file stands where
  // the folder would be.
  struct Blocked : StorageEntry {
    std::string name = "blocked", type = "fs", dir;
    const std::string& Name() const override { return name; }
    const std::string& Type() const override { return type; }
    uint64_t TotalSize() const override { return 0; }
    uint64_t FreeSize() const override { return 0; }
    std::string String() const override { return "<blocked>"; }
    utils::Result<std::string> WritePath(const msg::FileInfo&) const override { return dir; }
    utils::Result<std::string> PrepareWritePath(const msg::FileInfo&) const override {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "create " + dir + ": " + ec.message());
      return dir;
    }
  };
  auto blocked = std::make_shared<Blocked>();
  blocked->dir = (root_ / "tmp" / kFileId).string();
  WriteAll(blocked->dir, "");  // an empty plain file
  auto req = Upload(TaskId(1), 2, 0);
  req.user_id = "u7";
  Task t(req, kOpUpload);
  t.SetStorageEntry(blocked);
  ArchiveClient client(ArchiveClientOptions{.url = "http://127.0.0.1:" + std::to_string(producer_->Port()),
                                            .enqueue_key = "svc-key"});
  TransferNotifyFn notify = [this](const std::string& ev, const std::string& user, const std::string& pkg) {
    std::lock_guard<std::mutex> l(mu_);
    notices_.push_back(ev + " " + user + " " + pkg);
    return utils::Status::Ok();
  };
  EXPECT_FALSE(ArchiveFiles(t, client, notify).ok());
  EXPECT_FALSE(fs::exists(blocked->dir));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(notices_, std::vector<std::string>{"failed_archive u7 " + kPkg});
    EXPECT_TRUE(posted_.empty());
    notices_.clear();
    producer_status_ = 500;
  }
  // Now the folder can be made; the producer refuses: no notice, the
  // folder stays.
  ArchiveClient once(ArchiveClientOptions{.url = "http://127.0.0.1:" + std::to_string(producer_->Port()),
                                          .enqueue_key = "svc-key", .max_retry = 0});
  EXPECT_FALSE(ArchiveFiles(t, once, notify).ok());
  EXPECT_TRUE(fs::is_directory(blocked->dir));
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(posted_.size(), 1u);
}

// A storage-mode-2 upload goes to the producer as an archive job with the
// service key and the exact keys in order; 202 is success; a producer
// answering 500 gets three posts 2 s apart and the task ends 3.
TEST_F(UbexTaskTest, ArchiveHandOff) {
  mng_.reporter().Start();
  int n = 0;
  for (int status : {202, 500}) {
    SCOPED_TRACE("status " + std::to_string(status));
    {
      std::lock_guard<std::mutex> l(mu_);
      producer_status_ = status;
      posted_.clear();
    }
    const std::string whole = RandomBytes(2 * 70000 + 33333, unsigned(60 + n));
    fs::path up = root_ / ("arch" + std::to_string(n));
    SplitInto(whole, up);
    auto req = Upload(TaskId(++n), 2, 0);
    req.file.package_id = "apkg" + std::to_string(n);
    req.user_id = "u1";
    req.archive_save_folder = "/save/here";
    req.project.id = "p1";
    req.project.name = "proj";
    req.project.company_id = "c1";
    req.project.company_name = "comp";
    msg::TaskRsp rsp;
    ASSERT_FALSE(tasks_->CreateUploadTask(req, &rsp).has_value());
    for (const auto& seg : req.segments) ASSERT_EQ(Ubexcp("put", uint16_t(rsp.port), seg, up, 0), 0) << seg;
    auto end = WaitEnd(req.task_id);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->state, status == 202 ? 2 : 3);
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(posted_.size(), status == 202 ? 1u : 3u);
    for (size_t i = 0; i < posted_.size(); ++i) {
      EXPECT_EQ(posted_[i].path, "/enqueue/archive");
      EXPECT_EQ(posted_[i].key, "svc-key");
      if (i > 0) EXPECT_GE(posted_[i].at - posted_[i - 1].at, 1900ms);
    }
    const std::string folder = (root_ / "mnt" / req.file.package_id / "a/b").string();
    EXPECT_EQ(posted_[0].body,
              R"({"archive_path":"","archive_removal_mode":"","dst_path":"","is_unappend":false,"mnt_path":"",)"
              R"("storage_type":"","tmp_file":")" + folder + R"(/data.bin","tmp_folder":")" + folder +
                  R"(","archive_save_folder":"/save/here","company_id":"c1","company_name":"comp",)"
                  R"("project_id":"p1","project_name":"proj","package_id":")" + req.file.package_id +
                  R"(","file_id":")" + kFileId + R"(","path":"a/b","size":173333,"filename":"data.bin",)"
                  R"("user_id":"u1","composition":0,"retried_times":0})");
    EXPECT_EQ(ReadAll(fs::path(folder) / "data.bin"), whole);
  }

  // Retrieve and re-index jobs, one post each; a refusal is an error.
  {
    std::lock_guard<std::mutex> l(mu_);
    producer_status_ = 202;
    posted_.clear();
  }
  msg::RetrieveReq rr;
  rr.user_id = "u2";
  rr.cur_dir = "/back";
  EXPECT_TRUE(tasks_->Retrieve(rr).ok());
  EXPECT_TRUE(tasks_->Reindex(R"({"files":[{"mnt_path":"/m","file_path":"b","is_folder":false}]})").ok());
  {
    std::lock_guard<std::mutex> l(mu_);
    producer_status_ = 500;
  }
  EXPECT_FALSE(tasks_->Reindex("{}").ok());
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_EQ(posted_.size(), 3u);
  EXPECT_EQ(posted_[0].path, "/enqueue/retrieve");
  EXPECT_EQ(posted_[0].key, "svc-key");
  EXPECT_EQ(posted_[0].body, R"({"append_file":[],"cur_dir":"/back","user_id":"u2","zone_id":"zoneA",)"
                             R"("node_id":"nodeB","tmp_path":"","mnt_path":")" + (root_ / "mnt").string() +
                                 R"(","archive_path":"","storage_type":"fs","storage_name":"disk"})");
  EXPECT_EQ(posted_[1].path, "/enqueue/reindex");
  EXPECT_EQ(posted_[1].body, R"({"files":[{"mnt_path":"/m","file_path":"b","is_folder":false}]})");
}

// The protocol test: the defaults in the answer, a client without digest
// measured on the dummy storage, a connection cut at max_duration, nothing
// reported and no task filed.
TEST_F(UbexTaskShortAcceptTest, ProtocolTest) {
  mng_.reporter().Start();
  msg::UbexTestTaskReq req;
  req.task_id = TaskId(9);
  req.operation = 1;
  msg::UbexTestTaskRsp rsp;
  tasks_->CreateUbexTestTask(req, &rsp);
  EXPECT_EQ(rsp.port, test_port_);
  EXPECT_EQ(rsp.max_bytes, 8053063680u);
  EXPECT_EQ(rsp.max_duration, 30u);
  EXPECT_EQ(rsp.operation, 1);
  EXPECT_EQ(Ubexcp("put", test_port_, "probe", root_, 0, /*auth=*/false, "-z 300000"), 0);
  EXPECT_EQ(mng_.Count(), 0u);

  // A one-second limit stops a put that would take minutes (websockets, so
  // the first test, still on the UDP port, is not in the way).
  msg::UbexTestTaskReq cut = req;
  cut.ubex_backend = 1;
  cut.task_id = TaskId(10);
  cut.max_duration = 1;
  cut.max_bytes = 1000;
  msg::UbexTestTaskRsp rsp2;
  tasks_->CreateUbexTestTask(cut, &rsp2);
  EXPECT_EQ(rsp2.max_bytes, 1000u);
  EXPECT_EQ(rsp2.max_duration, 1u);
  Ubexcp("put", test_port_, "probe", root_, 1, false, "-z 1000000000 -r 8000000");
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_TRUE(states_.empty());
}

}  // namespace
}  // namespace tarni::node::service
