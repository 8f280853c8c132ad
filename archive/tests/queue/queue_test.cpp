/*
 * Sends archive events through a Producer and checks both what each send reports and what really
 * reaches RabbitMQ. Tests take a queue name of their own, build a config from a broker address,
 * and then look at the result from outside, through a Peek connection or a Collector thread that
 * consumes and acknowledges. Faults that would disturb other tests, such as a stopped broker or a
 * memory alarm, are staged on a PrivateBroker. A fault limited to one queue is made with a policy
 * on the shared broker.
 */
#include "archive/app/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/tests/support/broker.h"

namespace tarni::archive {
namespace {
using testing::BrokerAddr;
using testing::Peek;
using testing::WaitFor;

// The process id keeps test programs running at the same time on the shared broker apart, and the
// counter keeps calls within one process apart. The first call with "nack" in process 4711 gives
// archive_test_nack_4711_1; the counter runs on across different prefixes.
std::string UniqueQueue(const char* what) {
  static std::atomic<int> n{0};
  return std::string("archive_test_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

RabbitMQConfig Cfg(const BrokerAddr& a, const std::string& queue) {
  RabbitMQConfig c;
  c.host = a.host;
  c.port = a.port;
  c.username = a.user;
  c.password = a.password;
  c.queue_name = queue;
  c.reconnect_interval = std::chrono::milliseconds(300);
  return c;
}

Event ArchiveEvent(const std::string& file_id) {
  auto a = std::make_shared<ArchiveData>();
  a->task.file_id = file_id;
  return Event{"archive", a};
}

// Failures come back as marker texts, so a bad body shows up as a readable mismatch in the
// caller's comparison.
std::string FileIdOf(const std::string& body) {
  Event ev;
  if (!DecodeRecord(body, &ev).ok()) return "<undecodable>";
  auto a = ev.ReadArchiveData();
  return a.ok() ? (*a)->task.file_id : "<not archive>";
}

// Collects what a consumer receives, acknowledging each delivery.
struct Collector {
  // Guards ids, which the consumer thread fills while the test thread polls it through Has.
  std::mutex mu;
  std::vector<std::string> ids;
  std::atomic<bool> stop{false};
  std::thread th;
  void Run(Consumer& c) {
    // The thread keeps references to this object and to the consumer, so both must outlive it. The
    // tests declare the Collector after the consumer, which makes it go, and join, first.
    th = std::thread([&] {
      c.ConsumeMessages(
          [&](Consumer& cc, const Delivery& d) {
            {
              // The lock covers only the push, so a poll in Has does not wait for the
              // acknowledgement.
              std::lock_guard lk(mu);
              ids.push_back(FileIdOf(d.body));
            }
            EXPECT_TRUE(cc.Ack(d.tag).ok());
          },
          stop);
    });
  }
  bool Has(const std::string& id) {
    std::lock_guard lk(mu);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Setting stop has to come before the join, which would otherwise wait for a loop nobody told to
  // end. This also runs when a failed ASSERT leaves the test early.
  ~Collector() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

TEST(ArchiveQueue, PublishesPersistentMessagesConfirmedOneByOne) {
  BrokerAddr a = testing::SharedBroker();
  std::string q = UniqueQueue("persist");
  auto p = Producer::NewProducer(Cfg(a, q));
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE((*p)->SendMessage(ArchiveEvent("f1")).ok());
  Peek peek(a);
  auto m = peek.Get(q);
  ASSERT_TRUE(m.has_value());
  // Delivery mode 2 is AMQP's mark for a persistent message.
  EXPECT_EQ(m->delivery_mode, 2);
  EXPECT_EQ(FileIdOf(m->body), "f1");
  // An event that cannot be encoded is refused before anything is sent.
  EXPECT_FALSE((*p)->SendMessage(Event{"archive", {}}).ok());
  // The first Get already took "f1" off the queue, so anything found here could only come from the
  // refused event.
  EXPECT_FALSE(peek.Get(q).has_value());
  peek.Purge(q);
}

TEST(ArchiveQueue, ConcurrentSendersAreEachConfirmedByTheirOwnTag) {
  BrokerAddr a = testing::SharedBroker();
  std::string q = UniqueQueue("concurrent");
  auto p = Producer::NewProducer(Cfg(a, q));
  ASSERT_TRUE(p.ok()) << p.error().message;
  // Four threads send 25 events each through one producer, with ids from "0-0" to "3-24". The 100
  // successful returns are then compared with the broker's own count, so a confirmation without a
  // stored message would show.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if ((*p)->SendMessage(ArchiveEvent(std::to_string(t) + "-" + std::to_string(i))).ok()) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);
  Peek peek(a);
  auto counts = peek.Counts(q);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->first, 100u);
  peek.Purge(q);
}

TEST(ArchiveQueue, ARejectedPublishIsReportedAsNotDelivered) {
  BrokerAddr a = testing::SharedBroker();
  std::string q = UniqueQueue("nack");
  auto p = Producer::NewProducer(Cfg(a, q));
  ASSERT_TRUE(p.ok()) << p.error().message;
  // The pattern is anchored at both ends, so the policy touches this queue alone. With a maximum
  // length of 0 and reject-publish the broker answers a publish with a negative confirmation
  // instead of dropping it silently.
  ASSERT_EQ(testing::SharedCtl("set_policy " + q + " '^" + q +
                               "$' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' --apply-to queues"),
            0);
  Status st = (*p)->SendMessage(ArchiveEvent("f1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "failed to deliver message to exchange/queue");
  ASSERT_EQ(testing::SharedCtl("clear_policy " + q), 0);
  // The same producer is used again, to show that a rejection does not spoil its channel.
  EXPECT_TRUE((*p)->SendMessage(ArchiveEvent("f2")).ok());
  Peek(a).Purge(q);
}

TEST(ArchiveQueue, CredentialsGoToTheLoginApartFromTheAddress) {
  BrokerAddr a = testing::SharedBroker();
  std::string user = "archive_u" + std::to_string(getpid());
  const std::string pw = "p@127.0.0.1:1/x%40";  // would redirect a login built into a URL
  // The single quotes keep the shell from interpreting the password.
  ASSERT_EQ(testing::SharedCtl("add_user " + user + " '" + pw + "'"), 0);
  ASSERT_EQ(testing::SharedCtl("set_permissions -p / " + user + " '.*' '.*' '.*'"), 0);
  std::string q = UniqueQueue("login");
  BrokerAddr b = a;
  b.user = user;
  b.password = pw;
  auto p = Producer::NewProducer(Cfg(b, q));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE((*p)->SendMessage(ArchiveEvent("f1")).ok());
  EXPECT_EQ(testing::SharedCtl("delete_user " + user), 0);
  // Peek logs in with the shared account, because the user made for this test has just been
  // deleted.
  Peek(a).Purge(q);
}

TEST(ArchiveQueue, MissingCredentialsAreRefusedWithoutWaiting) {
  BrokerAddr a = testing::SharedBroker();
  // Each half is left empty in turn, so one filled-in field is not enough to pass.
  for (auto [user, pw] : {std::pair{"", "guest"}, std::pair{"guest", ""}}) {
    RabbitMQConfig c = Cfg(a, UniqueQueue("nocred"));
    c.username = user;
    c.password = pw;
    auto p = Producer::NewProducer(c);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, "missing username/password");
    auto k = Consumer::NewConsumer(c);
    ASSERT_FALSE(k.ok());
  }
}

TEST(ArchiveQueue, InProcessBrokerCarriesMessagesFromProducerToConsumer) {
  RabbitMQConfig c;
  c.is_mock = true;
  c.username = c.password = "x";
  c.queue_name = UniqueQueue("mock");
  auto p = Producer::NewProducer(c);
  auto k = Consumer::NewConsumer(c);
  ASSERT_TRUE(p.ok() && k.ok());
  Collector col;
  col.Run(**k);
  ASSERT_TRUE((*p)->SendMessage(ArchiveEvent("m1")).ok());
  ASSERT_TRUE((*p)->SendMessage(ArchiveEvent("m2")).ok());
  EXPECT_TRUE(WaitFor([&] { return col.Has("m1") && col.Has("m2"); }));
}

// The broker starts after the programs, restarts while a consumer waits,
// and keeps the durable queue's persistent messages across restarts.
TEST(ArchiveQueueOwnBroker, LateStartRestartsAndDurableMessages) {
  testing::PrivateBroker broker(0);
  std::string q = UniqueQueue("restart");
  RabbitMQConfig c = Cfg(broker.addr(), q);
  // Both start as errors and are filled in by the thread below. The test thread reads them only
  // after the join, so they need no lock.
  Result<std::unique_ptr<Producer>> p = Error::Internal("not made");
  Result<std::unique_ptr<Consumer>> k = Error::Internal("not made");
  std::atomic<bool> give_up{false};
  std::thread mk([&] {
    p = Producer::NewProducer(c, &give_up);
    k = Consumer::NewConsumer(c, &give_up);
  });
  bool started = broker.Start();
  // If the broker never came up, the thread could wait for it without end; the flag releases it so
  // that the join returns.
  if (!started) give_up = true;
  mk.join();
  // Checked only after the join, because leaving the test with a joinable std::thread would
  // terminate the whole program.
  ASSERT_TRUE(started);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE(k.ok()) << k.error().message;

  ASSERT_TRUE((*p)->SendMessage(ArchiveEvent("before-restart")).ok());
  broker.Stop();
  Status down = (*p)->SendMessage(ArchiveEvent("while-down"));
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message.find("failed to publish message to exchange/queue with err: "), std::string::npos)
      << down.error().message;
  ASSERT_TRUE(broker.Start());

  // The Collector starts only after the restart, so "before-restart" must have survived in the
  // broker's stored data.
  Collector col;
  col.Run(**k);
  EXPECT_TRUE(WaitFor([&] { return col.Has("before-restart"); }, std::chrono::seconds(60)));

  // A restart during consumption: the consumer comes back by itself.
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  // The producer may still be reconnecting, so the send is repeated until one succeeds. Has only
  // asks for presence, so extra copies would do no harm.
  EXPECT_TRUE(WaitFor([&] { return (*p)->SendMessage(ArchiveEvent("after-restart")).ok(); },
                      std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return col.Has("after-restart"); }, std::chrono::seconds(60)));
  // Checked last, once a later message has arrived, to give a wrongly kept "while-down" time to
  // show up.
  EXPECT_FALSE(col.Has("while-down"));
}

// A confirmation that comes after its message timed out must not answer
// the next message: that one is rejected by the broker and reported so.
TEST(ArchiveQueueOwnBroker, LateConfirmDoesNotAnswerTheNextMessage) {
  testing::PrivateBroker broker(1);
  ASSERT_TRUE(broker.Start());
  std::string q = UniqueQueue("late");
  auto p = Producer::NewProducer(Cfg(broker.addr(), q));
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(broker.Ctl("set_vm_memory_high_watermark 0"), 0);  // a memory alarm blocks publishers
  Status st = (*p)->SendMessage(ArchiveEvent("late"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "message delivery confirmation to exchange/queue timed out");
  ASSERT_EQ(broker.Ctl("set_vm_memory_high_watermark 0.4"), 0);
  Peek peek(broker.addr());
  // The timed-out message does reach the queue once the alarm is lifted. Waiting for a count of 1
  // also fills the queue up to the limit set next, so the following publish is sure to be
  // rejected.
  ASSERT_TRUE(WaitFor([&] {
    auto n = peek.Counts(q);
    return n && n->first == 1;
  }));
  ASSERT_EQ(broker.Ctl("set_policy full '^" + q + "$' '{\"max-length\":1,\"overflow\":\"reject-publish\"}' --apply-to queues"), 0);
  Status next = (*p)->SendMessage(ArchiveEvent("rejected"));
  ASSERT_FALSE(next.ok());
  // Had the late confirmation been matched to this message, the send would have reported success.
  EXPECT_EQ(next.error().message, "failed to deliver message to exchange/queue");
}

}  // namespace
}  // namespace tarni::archive
