// One live task per segment: the split of asked segments by the tasks that
// move them, the kept answers, and the request lock shared by holders.
#include <gtest/gtest.h>

#include "transfer/service/core/tasks/segment_tasks.h"
#include "transfer/service/core/tasks/tests/core_fixture.h"

namespace tarni::transfer::core::testing {
namespace {

class SegmentTasksTest : public CoreFixture {
 protected:
  void Task(const std::string& id, int state, bool finished_at = false) {
    models::Task t;
    t.id = id;
    t.user_id = "u1";
    t.file_id = "f1";
    t.operation = models::kOpUpload;
    t.state = state;
    if (finished_at) t.finish_at = models::Now();
    ASSERT_TRUE(t.Insert(*store_, store_->db()).ok());
  }
};

TEST_F(SegmentTasksTest, SegmentsOfLiveTasksAreHeldAndTheOthersFree) {
  SegmentTasks seg(Env());
  Task("t-live", models::kTaskTransferring);
  Task("t-created", models::kTaskCreated);
  Task("t-done", models::kTaskFinished);
  Task("t-ended", models::kTaskCreated, true);  // created, never started, ended by its expiry
  {
    auto held = seg.Hold("u1", "f1", 1, {});
    ASSERT_TRUE(held.ok()) << held.error().message;
    ASSERT_TRUE(seg.Record("u1", "f1", 1, "t-live", {"f1-1", "f1-3"}, R"({"task_id":"t-live"})").ok());
    ASSERT_TRUE(seg.Record("u1", "f1", 1, "t-created", {"f1-2"}, R"({"task_id":"t-created"})").ok());
    ASSERT_TRUE(seg.Record("u1", "f1", 1, "t-done", {"f1-4"}, "{}").ok());
    ASSERT_TRUE(seg.Record("u1", "f1", 1, "t-ended", {"f1-5"}, "{}").ok());
    ASSERT_TRUE(seg.Record("u1", "f1", 1, "t-gone", {"f1-6"}, "{}").ok());  // no row
  }
  auto held = seg.Hold("u1", "f1", 1, {"f1-6", "f1-3", "f1-2", "f1-4", "f1-1", "f1-5", "f1-7"});
  ASSERT_TRUE(held.ok()) << held.error().message;
  const auto& s = (*held)->split();
  EXPECT_EQ(s.free, (std::vector<std::string>{"f1-6", "f1-4", "f1-5", "f1-7"}));
  ASSERT_EQ(s.live.size(), 2u);
  EXPECT_EQ(s.live[0].first, "t-live");
  EXPECT_EQ(s.live[0].second, (std::vector<std::string>{"f1-3", "f1-1"}));
  EXPECT_EQ(s.live[1].first, "t-created");
  EXPECT_EQ(s.live[1].second, (std::vector<std::string>{"f1-2"}));
  auto answer = seg.Answer("t-live");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, R"({"task_id":"t-live"})");
  EXPECT_TRUE(IsNotExist(seg.Answer("t-unknown").error()));
  // Another user's, file's or direction's requests are not held by this one.
  auto other = seg.Hold("u1", "f1", 2, {"f1-1"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->split().free, (std::vector<std::string>{"f1-1"}));
}

TEST_F(SegmentTasksTest, ASecondHolderWaitsForTheFirst) {
  SegmentTasks seg(Env({.tries = 3, .retry_delay = std::chrono::milliseconds(20)}));
  auto first = seg.Hold("u1", "f1", 1, {"f1-1"});
  ASSERT_TRUE(first.ok());
  auto second = seg.Hold("u1", "f1", 1, {"f1-1"});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrorKind::kLockBusy)) << second.error().message;
  first->reset();  // the lock goes with the holder
  EXPECT_TRUE(seg.Hold("u1", "f1", 1, {"f1-1"}).ok());
}

}  // namespace
}  // namespace tarni::transfer::core::testing
