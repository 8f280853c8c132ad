/*
 * Exercises the package-event notifications and the keep-alive against a local HTTP server that
 * plays the manager. The pools post from their own threads, so the fixture's handlers append what
 * arrives to `seen_` under a lock and the tests block in `WaitFor` until enough lines are in.
 * User-name lookups are answered but not recorded, so they don't disturb the counts. The
 * queue-limit test runs a second server whose handler holds each post until released, which lets
 * it fill the workers and the queue to an exact number.
 */
#include "transfer/service/misc/notify/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "transfer/models/tests/fixture.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::notify {
namespace {

namespace http = utils::http;

class NotifyTest : public models::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    http::Router r;
    r.POST("/manager_private/api/v1/pkg_events", {[this](http::Context& c) {
             // The prefix tells the two routes apart in `seen_`. "event " is six characters long,
             // which is why the tests cut the JSON out with `substr(6)`.
             Record("event " + c.req.body);
             c.Json(200, "\"\"");
           }});
    r.POST("/manager_private/api/v1/keepalive", {[this](http::Context& c) {
             // The key header goes into the record too, so the keep-alive test also checks that
             // the call carries the `service_key` from the settings.
             Record("keepalive " + c.req.body + " " + c.req.Header("x-tarni-service-key"));
             c.Json(200, "null");
           }});
    // The name is derived from the id asked for, so "N-u9" in an event shows that the name came
    // from this route and not from the database.
    r.GET("/manager_private/api/v1/user_info", {[](http::Context& c) {
            c.Json(200, "[{\"id\":\"" + c.req.Query("users_id") + "\",\"name\":\"N-" + c.req.Query("users_id") + "\"}]");
          }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    ASSERT_TRUE(srv_->Start().ok());
    rpc::Settings s;
    // Port 0 above lets the system choose a free port, so the URL can be built only once the
    // server has started.
    s.manage_url = "http://127.0.0.1:" + std::to_string(srv_->Port());
    s.service_key = "k";
    manage_ = std::make_shared<rpc::Manage>(s);
  }
  void TearDown() override {
    // The handlers write to `mu_`, `cv_` and `seen_`, which are declared after `srv_` and so would
    // be destroyed before it. Stopping the server here keeps a late request from touching dead
    // members.
    srv_.reset();
    DbTest::TearDown();
  }
  void Record(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits (up to a generous deadline for a loaded machine) until `n` calls
  // reached the stand-in.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    // A copy taken under the lock. After a time-out it holds fewer than `n` lines, so callers
    // assert the size before they index into it.
    return seen_;
  }

  // A deletion with one sender and two receivers. Title and creation time are filled in because
  // the test that uses it inserts no package row to complete the event from.
  core::PackageDeletionContext Ctx(const std::string& by) {
    core::PackageDeletionContext ctx;
    ctx.Package.id = "p1";
    ctx.Package.title = "t";
    ctx.Package.create_at = models::TimePoint(std::chrono::seconds(1700000000));
    ctx.UploadJob.user_id = "sender";
    models::PackageJob d1, d2;
    d1.user_id = "r1";
    d2.user_id = "r2";
    ctx.DownloadJobs = {d1, d2};
    ctx.DeletedBy = by;
    return ctx;
  }

  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<rpc::Manage> manage_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// One deletion gives two events, one to the sender and one to the receivers together, and both
// carry the same reason. "u9" is neither of the two special words, so it is taken as a user id and
// its name is looked up.
TEST_F(NotifyTest, DeletionEventsByReason) {
  struct Case {
    std::string by;
    std::string reason_json;
  } cases[] = {
      {"expires_after_download", R"({"deleted_by":null,"expired":1,"admin":null,"recv_deleted_by":null})"},
      {"admin", R"({"deleted_by":null,"expired":null,"admin":1,"recv_deleted_by":null})"},
      {"u9", R"({"deleted_by":{"id":"u9","name":"N-u9","pic_url":""},"expired":null,"admin":null,"recv_deleted_by":null})"},
  };
  for (const auto& c : cases) {
    {
      // Emptied for each case, so that `WaitFor(2)` isn't satisfied by the events of the case
      // before.
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    NotificationManage n(store(), manage_, true);
    n.OnPackageDeleteWithContext(Ctx(c.by));
    auto got = WaitFor(2);
    ASSERT_EQ(got.size(), 2u) << c.by;
    std::sort(got.begin(), got.end());
    for (const auto& e : got) {
      auto j = nlohmann::json::parse(e.substr(6));
      // The manager is to see `transfer_error` as an explicit null, while `finish_archive` must be
      // left out altogether; a plain null check couldn't tell these apart.
      EXPECT_TRUE(j.contains("transfer_error"));
      EXPECT_TRUE(j["transfer_error"].is_null());
      EXPECT_FALSE(j.contains("finish_archive"));
      EXPECT_EQ(j["package"]["sender"]["user"]["name"], "N-sender");
      // The two posts may arrive in either order, so the expectations are chosen by event type and
      // not by position.
      std::string type = j["ev_type"];
      if (type == "upload_pkg_delete") {
        EXPECT_EQ(j["users"], nlohmann::json({"sender"}));
        EXPECT_EQ(j["upload_pkg_delete"], nlohmann::json::parse(c.reason_json)) << c.by;
      } else {
        EXPECT_EQ(type, "download_pkg_delete");
        EXPECT_EQ(j["users"], nlohmann::json({"r1", "r2"}));
        EXPECT_EQ(j["download_pkg_delete"], nlohmann::json::parse(c.reason_json)) << c.by;
      }
    }
  }
}

// This call passes only a package id, so title and sender have to come from the two rows inserted
// here: the title from `package`, the sender from the `user_id` of the job.
TEST_F(NotifyTest, ReceiversRemovedIsOneEvent) {
  Sql("INSERT INTO package (id, project_id, title, is_deleted, create_at, update_at) VALUES ('p1', 'w1', 't', 0, "
      "NOW(), NOW())");
  Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, is_deleted, is_disable, create_at, "
      "update_at) VALUES ('j1', 'p1', 1, 'sender', 1, 0, 0, NOW(), NOW())");
  NotificationManage n(store(), manage_, true);
  n.OnPackageReceiversRemoved("p1", {}, "x");  // logged, nothing sent
  n.OnPackageReceiversRemoved("p1", {"a", "b"}, "remover");
  auto got = WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0].substr(6));
  EXPECT_EQ(j["users"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(j["download_pkg_delete"]["recv_deleted_by"]["id"], "remover");
  EXPECT_EQ(j["download_pkg_delete"]["recv_deleted_by"]["name"], "N-remover");
  EXPECT_EQ(j["package"]["title"], "t");  // completed from the package row
  EXPECT_EQ(j["package"]["sender"]["user"]["id"], "sender");
}

// That nothing is sent can't be waited for. Both objects therefore live in an inner block, whose
// end drains the pools, and `seen_` is checked after that.
TEST_F(NotifyTest, ManagerOffSendsNothing) {
  {
    NotificationManage n(store(), manage_, false);
    PrivateKeepalive k(manage_, false);
    n.OnPackageDeleteWithContext(Ctx("u1"));
    core::Task t;
    t.row.user_id = "u1";
    k.OnTaskStart(t);
  }  // the pools finish their queues
  std::lock_guard lk(mu_);
  EXPECT_TRUE(seen_.empty());
}

// Start and progress give one post each with the same body; the two are not merged. The order of
// arrival doesn't matter, as the lines are equal.
TEST_F(NotifyTest, KeepaliveOnStartAndProgress) {
  PrivateKeepalive k(manage_, true);
  core::Task t;
  t.row.user_id = "u1";
  k.OnTaskStart(t);
  k.OnTaskRunning(t, msg::TaskState{});
  auto got = WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"(keepalive {"user_id":"u1"} k)");
  EXPECT_EQ(got[1], R"(keepalive {"user_id":"u1"} k)");
}


// Collects the lines of the process logger.
class LogLines : public utils::log::Muxer {
 public:
  // Text is appended to one string so that `Holds` can find a phrase anywhere in it. Logging
  // threads and the test may meet here, hence the lock on both sides.
  std::string Output(int, const utils::log::Location&, std::string_view text) override {
    std::lock_guard lk(mu);
    text_.append(text);
    return "";
  }
  bool Holds(const std::string& s) {
    std::lock_guard lk(mu);
    return text_.find(s) != std::string::npos;
  }
  std::mutex mu;

 private:
  std::string text_;
};

// 100 posts in flight and 200 queued: the next event is dropped with
// "Pool: busy"; every other event still reaches the manager.
TEST_F(NotifyTest, FullQueueDropsTheNewest) {
  auto lines = std::make_shared<LogLines>();
  utils::log::AddMuxer(lines);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> users;
  http::Router r;
  r.POST("/manager_private/api/v1/pkg_events", {[&](http::Context& c) {
           std::unique_lock lk(mu);
           // Recorded before the handler blocks, so the test can count the posts in flight. The
           // wait below gives `mu` up, which lets the other handlers get in.
           users.push_back(nlohmann::json::parse(c.req.body)["users"][0]);
           cv.notify_all();
           cv.wait(lk, [&] { return release; });
           c.Json(200, "\"\"");
         }});
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  // More than the pool's 100 workers, since each held post occupies a server worker; with fewer
  // than 100 the count of posts in flight would never be reached.
  o.workers = 160;
  // Declared after `mu`, `cv`, `release` and `users`, which its handler refers to, so it is
  // destroyed before them.
  http::Server srv(std::move(r), o);
  ASSERT_TRUE(srv.Start().ok());
  rpc::Settings s;
  s.manage_url = "http://127.0.0.1:" + std::to_string(srv.Port());
  s.service_key = "k";
  // Longer than the 30 s waits below, so that a held post doesn't time out while the test is still
  // counting.
  s.manager_timeout = std::chrono::seconds(60);
  auto manage = std::make_shared<rpc::Manage>(s);
  // Blocked posts are let go however the test ends.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
  };
  {
    NotificationManage n(store(), manage, true);
    // Declared after `n`, so it is destroyed first: the posts are released before the pool's
    // destructor waits for them, even when an ASSERT leaves the block early.
    Release guard{mu, cv, release};
    auto event = [](int i) {
      NotificationPackageEvent ev;
      ev.users = {"u" + std::to_string(i)};
      ev.ev_type = "new";
      ev.package.id = "p1";
      ev.package.create_at = 1700000000;  // complete: no row is read
      return ev;
    };
    for (int i = 0; i < 100; ++i) n.Input(event(i));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return users.size() == 100; }));
    }
    // One more is taken off the queue by the pool and waits for a runner:
    // wait until the queue is empty again.
    n.Input(event(100));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.Queued() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(n.Queued(), 0);
    // Events 101 to 300 are 200 events, exactly the queue's capacity, so none is dropped yet.
    // Event 999 then finds the queue full.
    for (int i = 101; i < 301; ++i) n.Input(event(i));
    EXPECT_FALSE(lines->Holds("Pool: busy"));
    n.Input(event(999));
    EXPECT_TRUE(lines->Holds("Pool: busy"));
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    // Declared after `guard`, so the lock is given up before the guard's destructor takes `mu`
    // again.
    std::unique_lock lk(mu);
    // Events 0 to 300 make 301: 100 in flight, one taken off the queue, 200 queued.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return users.size() == 301; }));
  }  // the pool finishes what it queued
  // Checked again once the pool is gone, when no late post can add "u999" any more.
  std::lock_guard lk(mu);
  EXPECT_EQ(users.size(), 301u);
  EXPECT_EQ(std::count(users.begin(), users.end(), "u999"), 0);
}

}  // namespace
}  // namespace tarni::transfer::notify
