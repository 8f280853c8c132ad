/*
 * Drives a real WorkProcess with stand-alone callbacks, so no database, Redis or workbook takes
 * part. Messages go in through ExportChan and DeleteChan, pass the worker thread and reach
 * callbacks on pool threads, which report back through counters and condition variables. One test
 * checks how many exports run at once, the other that both queues are served and that an
 * exporter-less message is dropped.
 */
#include "admin_common/console/export/work_process.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tarni::admin::console {
namespace {

// A gate the runs wait behind, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, peak = 0, done = 0;
  void Enter() {
    std::unique_lock lk(mu);
    ++running;
    // Taken while the lock is held and before the wait, so runs blocked at the gate count as
    // simultaneous.
    peak = std::max(peak, running);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --running;
    ++done;
    cv.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void WaitDone(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done >= n; });
  }
};

TEST(WorkProcessTest, ExportsRunOnABoundedPoolAndStartRequestsDoNotWait) {
  Gate gate;
  WorkProcess w({.run_export = [&](ExportMessage) { gate.Enter(); }, .export_runners = 2});
  w.Start();
  // Far more than the runners and than one queue's capacity: every start is
  // accepted while the runners are busy.
  const int n = 3 * static_cast<int>(WorkProcess::kChanCapacity);
  for (int i = 0; i < n; ++i) {
    ExportMessage m;
    // ExportRecord is an incomplete type here. The gate's address merely gives a non-null pointer,
    // and the empty deleter keeps shared_ptr from freeing it.
    m.exporter = std::shared_ptr<ExportRecord>(reinterpret_cast<ExportRecord*>(&gate), [](ExportRecord*) {});
    ASSERT_TRUE(w.ExportChan(std::move(m)).ok());
  }
  // Both runners must be inside before the gate opens, or a quick single runner could finish with
  // a peak of 1.
  gate.WaitRunning(2);
  gate.Open();
  gate.WaitDone(n);
  EXPECT_EQ(gate.peak, 2);
}

TEST(WorkProcessTest, DeletionsAndExportsBothServedAndNullExporterDropped) {
  std::atomic<int> exports{0}, deletes{0}, failed{0};
  std::mutex mu;
  std::condition_variable cv;
  WorkProcess w({.run_export = [&](ExportMessage) { { std::lock_guard lk(mu); ++exports; } cv.notify_all(); }});
  w.SetDeleteRunner([&](DeleteMessage m) -> utils::Status {
    {
      std::lock_guard lk(mu);
      ++deletes;
    }
    cv.notify_all();
    if (m.company_id == "bad") {
      ++failed;
      return utils::Error::Make(utils::ErrorKind::kInternal, "deletion failed", 100);
    }
    return {};
  });
  w.Start();
  ASSERT_TRUE(w.ExportChan(ExportMessage{}).ok());  // no exporter: dropped
  ASSERT_TRUE(w.DeleteChan({"t1", "c1"}).ok());
  ASSERT_TRUE(w.DeleteChan({"t2", "bad"}).ok());
  Gate g;
  ExportMessage real;
  real.exporter = std::shared_ptr<ExportRecord>(reinterpret_cast<ExportRecord*>(&g), [](ExportRecord*) {});
  ASSERT_TRUE(w.ExportChan(std::move(real)).ok());
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return exports >= 1 && deletes >= 2; });
  }
  // Joins the runners; `failed` is raised after the notification, so the wait above does not cover
  // it.
  w.Stop();
  EXPECT_EQ(exports, 1);
  EXPECT_EQ(deletes, 2);
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(w.ExportChan(ExportMessage{}).ok());  // closed
}

}  // namespace
}  // namespace tarni::admin::console
