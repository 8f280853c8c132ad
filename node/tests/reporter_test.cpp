#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "node/service/client.h"
#include "node/service/task_mng.h"
#include "node/tests/stand_in_zone.h"
#include "utils/testing/log_lines.h"
#include "utils/utils/json/json.h"

namespace tarni::node::service {
namespace {

using namespace std::chrono_literals;
using testing::StandInZone;
using testing::Clock;

// Only the segment id depends on i: State(7) ends in "-7", while the task and file ids are the
// same for each state. Tests rely on this, searching a body for a suffix such as "-50" plus the
// closing quote to tell which state was sent. A test that needs distinct tasks overwrites task_id
// itself.
msg::TaskState State(int i) {
  msg::TaskState s;
  s.task_id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  s.file_id = "6f1a2b3c4d5e6f7a8b9c0d1e";
  s.segment_id = s.file_id + "-" + std::to_string(i);
  s.state = 1;
  return s;
}
// Covers the half-open range from up to from + n, so States(100, 3) gives segments 100, 101 and
// 102. Keep ranges within a test apart, or a state can't be traced to its Report call.
std::vector<msg::TaskState> States(int from, int n) {
  std::vector<msg::TaskState> v;
  for (int i = from; i < from + n; ++i) v.push_back(State(i));
  return v;
}

size_t BatchSize(const std::string& body) {
  std::vector<msg::TaskState> v;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
  // body that doesn't decode marks the test failed, and the size is still returned.
  EXPECT_TRUE(utils::json::Decode(body, v).ok()) << body;
  return v.size();
}

// Member order matters: destruction runs in reverse, so the reporter goes first, then the client
// its callback uses, then the zone the client talks to.
struct Fixture {
  StandInZone zone;
  std::unique_ptr<Client> client;
  std::unique_ptr<Reporter> reporter;
  explicit Fixture(ReporterOptions o = {}, std::chrono::milliseconds timeout = 10s) {
    ClientOptions co;
    co.zone_url = zone.Url();
    co.call_timeout = timeout;
    client = std::make_unique<Client>(co);
    // The callback captures this, so the fixture must stay at its address while the reporter
    // lives.
    reporter = std::make_unique<Reporter>([this](const auto& s) { return client->ReportTaskStates(s); }, o);
    reporter->Start();
  }
};

TEST(Reporter, BatchesOfTwentyAtLeastHalfASecondApart) {
  Fixture f;
  // 25 states are more than one batch holds, so they split into 20 and 5.
  f.reporter->Report(States(0, 25), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 2));
  auto posts = f.zone.Requests(testing::kStates);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(BatchSize(posts[0].body), 20u);
  EXPECT_EQ(BatchSize(posts[1].body), 5u);
  // Measured from the end of the first exchange to the arrival of the second, so the time the zone
  // takes to answer doesn't count towards the pause.
  EXPECT_GE(posts[1].at - posts[0].done, 500ms);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(posts[0].headers["authorization"].rfind("Bearer", 0), 0u);
}

TEST(Reporter, SingleStateWaitsForTheBatchWindow) {
  Fixture f;
  // Taken before Report, so the measured time covers the whole wait from hand-over to arrival.
  auto t0 = Clock::now();
  f.reporter->Report(States(0, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 1));
  auto posts = f.zone.Requests(testing::kStates);
  EXPECT_GE(posts[0].at - t0, 450ms);
  EXPECT_EQ(BatchSize(posts[0].body), 1u);
}

// 200 with null or [] is success; a list of states is a refusal of those.
TEST(Reporter, AnswersNullAndEmptyListAreSuccess) {
  for (const char* body : {"null", "[]", " null", ""}) {
    Fixture f;
    f.zone.SetDefault(testing::kStates, {200, body});
    // Calls the client directly, so no batch window or resend stands between the answer and the
    // outcome being checked.
    auto out = f.client->ReportTaskStates(States(0, 3));
    // gtest evaluates the streamed message only when the expectation fails, so out.error is
    // dereferenced only when it holds an error.
    EXPECT_FALSE(out.error) << body << ": " << out.error->message;
    EXPECT_TRUE(out.unaccepted.empty());
  }
  Fixture f;
  // SetDefault answers each later request alike, unlike Queue, whose answers are used up one by
  // one. Listing segments 1 and 2 out of the three posted makes two unaccepted states.
  f.zone.SetDefault(testing::kStates, {200, utils::json::Encode(States(1, 2))});
  auto out = f.client->ReportTaskStates(States(0, 3));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "Failed to update task statuses");
  EXPECT_EQ(out.unaccepted.size(), 2u);
  // The default answer is still the refusing list, yet an empty input yields no error.
  EXPECT_FALSE(f.client->ReportTaskStates({}).error);
}

TEST(Reporter, RefusedBatchIsResentWholeThenNewStatesFollow) {
  Fixture f;
  // One queued refusal naming segment 3 alone. The resend must still carry all 20 states, not just
  // the refused one.
  f.zone.Queue(testing::kStates, {{200, utils::json::Encode(States(3, 1))}});
  f.reporter->Report(States(0, 20), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 1));
  // Reported after the first post has arrived, so these three can't be part of it. They must wait
  // until the refused batch has gone through, which makes them the third post.
  f.reporter->Report(States(100, 3), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 3));
  auto posts = f.zone.Requests(testing::kStates);
  EXPECT_EQ(posts[1].body, posts[0].body) << "the same 20 states again";
  EXPECT_GE(posts[1].at - posts[0].done, 500ms);
  EXPECT_EQ(BatchSize(posts[2].body), 3u);
}

// A state the zone refuses for ever: the batch is dropped after the bound
// and reporting goes on.
TEST(Reporter, RefusedForEverIsDroppedAfterTheBound) {
  ReporterOptions o;
  o.max_posts_per_batch = 3;
  Fixture f(o);
  // Exactly as many refusals as max_posts_per_batch allows. The fourth post then gets the zone's
  // default answer, so it must carry the new state and not a fourth try of the old batch.
  f.zone.Queue(testing::kStates, std::vector<testing::Answer>(3, {200, utils::json::Encode(States(0, 1))}));
  f.reporter->Report(States(0, 2), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 3));
  f.reporter->Report(States(50, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 4));
  auto posts = f.zone.Requests(testing::kStates);
  EXPECT_EQ(BatchSize(posts[3].body), 1u);
  EXPECT_NE(posts[3].body.find("-50\""), std::string::npos);
  // One batch of two states was given up, so the two counters differ and can't be mistaken for
  // each other.
  auto st = f.reporter->Stats();
  EXPECT_EQ(st.dropped_batches, 1u);
  EXPECT_EQ(st.dropped_states, 2u);
}

TEST(Reporter, ErrorStatusIsResentTimeOutIsDropped) {
  ReporterOptions o;
  // The 300ms call timeout is set well below the 1000ms delay queued further down, so that answer
  // comes too late for the client.
  Fixture f(o, 300ms);
  f.zone.Queue(testing::kStates, {{500, R"({"errno":150,"errmsg":"zone access failed"})"}});
  f.reporter->Report(States(0, 2), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 2));
  auto posts = f.zone.Requests(testing::kStates);
  EXPECT_EQ(posts[0].body, posts[1].body);

  // Queued only after the second post has arrived, so the error answer is used up and the slow one
  // goes to the post carrying segment 10.
  f.zone.Queue(testing::kStates, {{200, "null", 1000ms}});
  f.reporter->Report(States(10, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 3));
  f.reporter->Report(States(20, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 4));
  posts = f.zone.Requests(testing::kStates);
  // Had the timed-out batch been kept, the fourth post would carry segment 10 again instead of 20.
  EXPECT_NE(posts[3].body.find("-20\""), std::string::npos) << "the timed-out batch is not posted again";
  EXPECT_EQ(posts[3].body.find("-10\""), std::string::npos);
}

TEST(Reporter, ConnectionRefusedIsResent) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<msg::TaskState>> seen;
  // The callback replaces the client, so a connect error can be returned without a real broken
  // connection. The first call fails and later ones return an outcome with no error.
  Reporter r([&](const std::vector<msg::TaskState>& s) {
    PostOutcome o;
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(s);
    if (++calls == 1) o.error = utils::Error::Make(utils::ErrorKind::kConnect, "connection refused");
    cv.notify_all();
    return o;
  });
  r.Start();
  r.Report(States(0, 2), StateKind::kEvent);
  // Declared after the reporter, so the lock is released before the reporter is destroyed and a
  // callback waiting for the mutex can finish.
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].size(), 2u);
  EXPECT_EQ(seen[1].size(), 2u);
}

// A scripted post: the outcome of each call in turn (then success), every
// batch and the time it came recorded.
struct ScriptedPost {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<msg::TaskState>> seen;
  std::vector<Clock::time_point> at;
  std::deque<std::optional<utils::Error>> script;
  std::optional<utils::Error> forever;  // after the script (none: success)

  // The returned function keeps a pointer to this object, which must therefore outlive the
  // reporter using it.
  PostStatesFn Fn() {
    return [this](const std::vector<msg::TaskState>& s) {
      PostOutcome o;
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(s);
      at.push_back(Clock::now());
      if (!script.empty()) {
        o.error = script.front();
        script.pop_front();
      } else {
        o.error = forever;
      }
      cv.notify_all();
      return o;
    };
  }
  // Returns false once the limit passes. It counts calls that have begun and been recorded, so the
  // reporter may not have handled the outcome of the last one yet, and its Stats can lag behind.
  bool WaitCalls(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return seen.size() >= n; });
  }
};

// A zone that cannot be reached, or answers 5xx, for longer than the
// refusal bound: the batch is kept and posted again, each pause at least
// double the one before up to the cap, and reaches the zone once it is
// back; nothing is dropped.
TEST(Reporter, TransportFailuresKeepTheBatchWithGrowingPauses) {
  const utils::Error kinds[] = {utils::Error::Make(utils::ErrorKind::kConnect, "connection refused"),
                                utils::Error::Make(utils::ErrorKind::kConnectionLost, "connection reset"),
                                utils::Error::Make(utils::ErrorKind::kUnavailable, "zone 500", 500)};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.ToString());
    ScriptedPost post;
    // Fourteen failures against a bound of three posts: if transport failures counted towards
    // max_posts_per_batch, the batch would be gone long before the 15th call.
    for (int i = 0; i < 14; ++i) post.script.push_back(kind);
    ReporterOptions o;
    o.max_posts_per_batch = 3;
    o.batch_wait = 5ms;
    o.post_gap = 5ms;
    o.backoff_max = 80ms;
    Reporter r(post.Fn(), o);
    r.Start();
    r.Report(States(0, 3), StateKind::kEvent);
    ASSERT_TRUE(post.WaitCalls(15));
    // The 15th post succeeded; its count follows its return.
    for (auto until = Clock::now() + 60s; r.Stats().posted_states < 3 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> l(post.mu);
    for (const auto& b : post.seen) EXPECT_EQ(b.size(), 3u);
    for (size_t i = 1; i < post.at.size(); ++i) {
      // With a 5ms gap and an 80ms cap, the least pauses are 5, 10, 20, 40 and 80ms for i = 1 to
      // 5, then 80ms for the rest. Limiting the exponent to 10 keeps the shift small however many
      // posts there are.
      auto want = std::min<std::chrono::milliseconds>(o.post_gap * (1 << std::min<size_t>(i - 1, 10)), o.backoff_max);
      // Only a lower bound is checked, so a slow machine that stretches the pauses doesn't fail
      // the test.
      EXPECT_GE(post.at[i] - post.at[i - 1], want) << "pause before post " << i;
    }
    auto st = r.Stats();
    EXPECT_EQ(st.dropped_states, 0u);
    EXPECT_EQ(st.posted_states, 3u);
  }
}

// The same through the zone client: 5xx answers with a service error body
// or with a body that is not one (a proxy's page) keep the batch; a 4xx is
// a refusal and counts against the bound.
TEST(Reporter, FiveHundredsKeepTheBatchFourHundredsAreBounded) {
  ReporterOptions o;
  o.max_posts_per_batch = 2;
  o.batch_wait = 5ms;
  o.post_gap = 5ms;
  o.backoff_max = 20ms;
  Fixture f(o);
  std::vector<testing::Answer> answers;
  for (int i = 0; i < 4; ++i) answers.push_back({500, R"({"errno":150,"errmsg":"zone access failed"})"});
  for (int i = 0; i < 4; ++i) answers.push_back({502, "<html>bad gateway</html>"});
  // Eight 5xx answers are four times the bound of two posts. The ninth post meets the default
  // answer and must still have the first body.
  f.zone.Queue(testing::kStates, answers);
  f.reporter->Report(States(0, 2), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 9));
  auto posts = f.zone.Requests(testing::kStates);
  for (const auto& p : posts) EXPECT_EQ(p.body, posts[0].body);
  EXPECT_EQ(f.reporter->Stats().dropped_states, 0u);

  f.zone.Queue(testing::kStates, {{400, R"({"errno":107,"errmsg":"invalid param"})"},
                                  {400, R"({"errno":107,"errmsg":"invalid param"})"}});
  // Posts are indexed from 0: the two 400 answers go to posts 9 and 10, both carrying segment 10,
  // and segment 20 follows in post 11.
  f.reporter->Report(States(10, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 11));
  f.reporter->Report(States(20, 1), StateKind::kEvent);
  ASSERT_TRUE(f.zone.WaitCount(testing::kStates, 12));
  posts = f.zone.Requests(testing::kStates);
  EXPECT_EQ(posts[9].body, posts[10].body);
  EXPECT_NE(posts[11].body.find("-20\""), std::string::npos);
  EXPECT_EQ(posts[11].body.find("-10\""), std::string::npos) << "a refused batch goes after the bound";
  EXPECT_EQ(f.reporter->Stats().dropped_states, 1u);
}

// States the zone never takes are given up once older than their lifetime,
// with an ERROR line naming their tasks.
TEST(Reporter, TransportFailuresGiveUpStatesPastTheirLifetime) {
  // Set up before the reporter starts, so that lines it logs from its first post on are captured.
  auto lines = tarni::testing::CaptureLogLines();
  ScriptedPost post;
  post.forever = utils::Error::Make(utils::ErrorKind::kConnect, "connection refused");
  ReporterOptions o;
  o.batch_wait = 5ms;
  o.post_gap = 5ms;
  o.backoff_max = 50ms;
  o.state_lifetime = 1s;
  Reporter r(post.Fn(), o);
  r.Start();
  auto st = States(0, 2);
  // A second task id, so the log check proves that the tasks of all given-up states are listed and
  // not just the first.
  st[1].task_id = "7f1a2b3c4d5e6f7a8b9c0d1e";
  r.Report(st, StateKind::kEvent);
  // Giving up states makes no post to wait for, so the counter is polled, for at most 60 seconds.
  for (auto until = Clock::now() + 60s; r.Stats().dropped_states < 2 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.Stats().dropped_states, 2u);
  EXPECT_EQ(r.Backlog(), 0u);
  EXPECT_TRUE(lines->Holds("5f1a2b3c4d5e6f7a8b9c0d1e, 7f1a2b3c4d5e6f7a8b9c0d1e")) << "the tasks are named";
}

// A flush posts at once what is queued and answers whether all of it got
// through within its bound; what is left at the stop is logged by task.
TEST(Reporter, FlushPostsWhatIsLeftWithinItsBound) {
  auto lines = tarni::testing::CaptureLogLines();
  {
    ScriptedPost post;
    ReporterOptions o;
    o.batch_wait = 60s;  // a flush does not wait for a fuller batch
    Reporter r(post.Fn(), o);
    r.Start();
    r.Report(States(0, 3), StateKind::kEvent);
    // The 30s bound is shorter than the 60s batch wait, so true can be returned only if the flush
    // cuts that wait short.
    EXPECT_TRUE(r.Flush(30s));
    EXPECT_EQ(r.Backlog(), 0u);
    std::lock_guard<std::mutex> l(post.mu);
    ASSERT_EQ(post.seen.size(), 1u);
    EXPECT_EQ(post.seen[0].size(), 3u);
  }
  ScriptedPost post;
  post.forever = utils::Error::Make(utils::ErrorKind::kConnect, "connection refused");
  Reporter r(post.Fn());
  r.Start();
  auto st = States(0, 1);
  st[0].task_id = "8f1a2b3c4d5e6f7a8b9c0d1e";
  r.Report(st, StateKind::kEvent);
  auto t0 = Clock::now();
  EXPECT_FALSE(r.Flush(300ms));
  // The flush uses its whole bound while posts keep failing, rather than giving up at the first
  // error.
  EXPECT_GE(Clock::now() - t0, 300ms);
  // The unposted state must still be held here, because the line checked next counts what remains
  // at the stop.
  r.Stop();
  EXPECT_TRUE(lines->Holds("stopped with 1 states of tasks 8f1a2b3c4d5e6f7a8b9c0d1e not posted"));
}

// While the zone does not take states, the backlog stays bounded: summaries
// go first, segment and end reports are kept.
TEST(Reporter, BacklogDropsSummariesFirst) {
  auto lines = tarni::testing::CaptureLogLines();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool in_post = false;
  std::vector<msg::TaskState> posted;
  ReporterOptions o;
  o.max_backlog = 10;
  o.batch_wait = 50ms;
  o.post_gap = 1ms;
  Reporter r(
      [&](const std::vector<msg::TaskState>& s) {
        std::unique_lock<std::mutex> l(mu);
        in_post = true;
        cv.notify_all();
        // Holds the first post open so that nothing leaves the queue while the test fills it. Once
        // release is true it stays true, and later posts pass straight through.
        cv.wait(l, [&] { return release; });
        posted.insert(posted.end(), s.begin(), s.end());
        return PostOutcome{};
      },
      o);
  r.Start();
  r.Report(States(0, 1), StateKind::kEvent);  // taken by the first post, which waits
  {
    std::unique_lock<std::mutex> l(mu);
    // Without this wait, segment 0 might still be queued when the backlog fills, and the counts
    // below would be off by one.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return in_post; }));
  }
  r.Report(States(100, 8), StateKind::kSummary);
  r.Report(States(200, 6), StateKind::kEvent);  // 14 > 10: four summaries go
  // The batch being posted isn't part of the backlog: 8 + 6 - 4 gives 10 with segment 0 left out.
  EXPECT_EQ(r.Backlog(), 10u);
  r.Report(States(300, 6), StateKind::kEvent);  // the other four summaries and two of the oldest events
  EXPECT_EQ(r.Backlog(), 10u);
  r.Report(States(400, 1), StateKind::kSummary);  // no room and nothing below it: dropped
  EXPECT_EQ(r.Backlog(), 10u);
  // 4 summaries, then 4 more with 2 events, then the late summary: 4 + 6 + 1 = 11.
  EXPECT_EQ(r.Stats().dropped_states, 11u);
  EXPECT_TRUE(lines->Holds("states of tasks 5f1a2b3c4d5e6f7a8b9c0d1e")) << "the overflow names its tasks";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // Polls for up to about five seconds. The lock is taken in an inner scope and released before
  // each sleep, so the callback can append in between.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (posted.size() >= 11) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(posted.size(), 11u);
  for (const auto& s : posted) {
    int n = std::stoi(s.segment_id.substr(s.segment_id.rfind('-') + 1));
    // Segment 0 was in the blocked post. Of events 200 to 205 the two oldest were dropped, leaving
    // 202 to 205, and 300 to 305 all survive: 1 + 4 + 6 = 11, with no summary from the 100s or
    // 400s.
    EXPECT_TRUE(n == 0 || (n >= 202 && n < 206) || (n >= 300 && n < 306)) << s.segment_id;
  }
}

// ------------------------------------------------------------ task manager

msg::BaseTask Base(const std::string& id, const std::string& ws, uint64_t limit_up, uint64_t limit_down) {
  msg::BaseTask b;
  b.task_id = id;
  b.project.id = ws;
  b.project.max_upload_bandwidth = limit_up;
  b.project.max_download_bandwidth = limit_down;
  // This value doesn't show up in the rates checked below: a task whose project limits are 0 is
  // expected to report 0, not 1000.
  b.max_bitrate = 1000;
  return b;
}

// The rows fit one rule: divide the limit by n, then take off 2,097,152 if the result is above
// 10,485,760, or keep four fifths of it otherwise. So 100,000,000 / 3 = 33,333,333 gives
// 31,236,181, and 20,000,000 / 2 = 10,000,000 gives 8,000,000. At 10,485,760 both branches give
// 8,388,608, so the step between them is smooth, and 10,485,761 pins the subtracting side.
TEST(Bandwidth, ShareTable) {
  struct Case {
    uint64_t limit, n, share;
  } cases[] = {{20'000'000, 4, 4'000'000}, {100'000'000, 3, 31'236'181}, {10'485'761, 1, 8'388'609},
               {20'000'000, 2, 8'000'000}, {20'000'000, 1, 17'902'848},  {10'485'760, 1, 8'388'608}};
  for (const auto& c : cases) EXPECT_EQ(BandwidthShare(c.limit, c.n), c.share) << c.limit << "/" << c.n;
}

TEST(Bandwidth, SplitPerWorkspaceAndDirection) {
  TaskManage m([](const auto&) { return PostOutcome{}; });
  auto a = std::make_shared<Task>(Base("a", "w1", 20'000'000, 50'000'000), kOpUpload);
  auto b = std::make_shared<Task>(Base("b", "w1", 20'000'000, 50'000'000), kOpUpload);
  auto d = std::make_shared<Task>(Base("d", "w1", 20'000'000, 50'000'000), kOpDownload);
  auto solo = std::make_shared<Task>(Base("s", "", 0, 0), kOpUpload);
  std::vector<uint64_t> lib_rates;
  // Registered before AddTask, so the first rate the manager assigns is recorded too.
  a->OnBitrateChange([&](uint64_t r) { lib_rates.push_back(r); });
  m.AddTask(a);
  EXPECT_EQ(a->MaxBitrate(), 17'902'848u);
  m.AddTask(b);
  EXPECT_EQ(a->MaxBitrate(), 8'000'000u);
  EXPECT_EQ(b->MaxBitrate(), 8'000'000u);
  m.AddTask(d);
  EXPECT_EQ(d->MaxBitrate(), 50'000'000u - 2'097'152u);
  EXPECT_EQ(a->MaxBitrate(), 8'000'000u) << "downloads are split apart";
  m.AddTask(solo);
  // A zero limit has to stay 0; subtracting the reserve from it in unsigned arithmetic would wrap
  // to a huge rate.
  EXPECT_EQ(solo->MaxBitrate(), 0u);
  m.DelTask("s");
  EXPECT_EQ(a->MaxBitrate(), 8'000'000u);
  m.DelTask("b");
  EXPECT_EQ(a->MaxBitrate(), 17'902'848u);
  // Three entries for five changes to the task set: adding the download, adding the solo task and
  // removing it leave this task's rate as it was and don't call the callback.
  EXPECT_EQ(lib_rates, (std::vector<uint64_t>{17'902'848, 8'000'000, 17'902'848}));
  // Stopping a task the manager doesn't hold counts as success, so callers needn't check first.
  EXPECT_TRUE(m.StopTask("not-running").ok());
}

// A running task's new rate reaches the connection whole: above 2.15 Gbit/s
// it goes as the 64-bit option, not cut to the 32-bit one.
TEST(Bandwidth, LibraryRateKeepsSixtyFourBits) {
  TaskManage m([](const auto&) { return PostOutcome{}; });
  // The cast must come before the shift, since 100 << 30 overflows a 32-bit int. The limit is
  // 107,374,182,400, exactly 25 times 2^32, so a rate cut to 32 bits would arrive as 4,292,870,144
  // instead of 107,372,085,248.
  auto a = std::make_shared<Task>(Base("a", "w", uint64_t(100) << 30, 0), kOpUpload);
  uint64_t got = 0;
  a->OnBitrateChange([&](uint64_t r) { got = r; });
  m.AddTask(a);
  EXPECT_EQ(a->MaxBitrate(), (uint64_t(100) << 30) - 2'097'152u);
  EXPECT_EQ(got, (uint64_t(100) << 30) - 2'097'152u);
}

TEST(TaskManager, SummaryReportsStatesInTransfer) {
  StandInZone zone;
  ClientOptions co;
  co.zone_url = zone.Url();
  Client client(co);
  TaskManage m([&](const auto& s) { return client.ReportTaskStates(s); });
  auto t = std::make_shared<Task>(Base("5f1a2b3c4d5e6f7a8b9c0d1e", "", 0, 0), kOpUpload);
  auto idle = std::make_shared<Task>(Base("6f1a2b3c4d5e6f7a8b9c0d1e", "", 0, 0), kOpUpload);
  // State fills in the same task id that t was built with, which the check on each reported state
  // depends on.
  msg::TaskState s = State(1);
  s.total_bytes = 1;
  t->SetCurrentState(s);
  // Overwrites the stored total of 1, so seeing 4242 in the post proves that the hook ran before
  // the summary was sent.
  t->OnRefresh([](msg::TaskState& st) { st.total_bytes = 4242; });
  m.AddTask(t);
  m.AddTask(idle);
  m.Serve(200ms);
  ASSERT_TRUE(zone.WaitCount(testing::kStates, 1));
  auto posts = zone.Requests(testing::kStates);
  std::vector<msg::TaskState> got;
  ASSERT_TRUE(utils::json::Decode(posts[0].body, got).ok());
  // At least one rather than exactly one, so several summaries sharing a post would pass too; the
  // loop then checks each of them.
  ASSERT_GE(got.size(), 1u);
  for (const auto& g : got) {
    EXPECT_EQ(g.task_id, t->Id()) << "a task without a segment in transfer adds nothing";
    EXPECT_EQ(g.total_bytes, 4242u) << "totals refreshed";
  }
  m.StopServing();
}

TEST(TaskManager, NotifyTransferCarriesTheNodeTokenAndNoServiceKey) {
  StandInZone zone;
  zone.SetDefault(testing::kNotify, {200, "null"});
  // The token is supplied as a function, not a fixed string, and its result must appear after
  // "Bearer " in the header.
  ZoneEndpoint ep{zone.Url(), [] { return std::string("node-token-1"); }, "127.0.0.1"};
  auto st = TaskManage::NotifyTransfer(ep, "failed_archive", "u1", "p1");
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto seen = zone.Requests(testing::kNotify);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer node-token-1");
  // count looks the header up without inserting it, which operator[] on a map would do.
  EXPECT_EQ(seen[0].headers.count("x-tarni-service-key"), 0u);
  // The whole body is compared, so field names, their order and the fields the call passes no
  // value for are all fixed here.
  EXPECT_EQ(seen[0].body, R"({"EvType":"failed_archive","UserId":"u1","PackageId":"p1","FileID":"","Errno":0,"Errmsg":""})");
  zone.SetDefault(testing::kNotify, {401, R"({"errno":101,"errmsg":"unauthorized"})"});
  // The default answer is now a 401, and the caller must get it back as a failed status.
  EXPECT_FALSE(TaskManage::NotifyTransfer(ep, "failed_archive", "u1", "p1").ok());
}

}  // namespace
}  // namespace tarni::node::service
