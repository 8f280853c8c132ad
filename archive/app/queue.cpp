#include "archive/app/queue.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <deque>
#include <map>

#include "utils/utils/log/log.h"

namespace tarni::archive {

namespace {

using Clock = std::chrono::steady_clock;

// Negative durations become zero, so a deadline that has just passed polls instead of giving the
// library an invalid timeval. For example, 2.5 s is 2,500,000 microseconds, which gives tv_sec 2
// and tv_usec 500,000.
timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 0) d = std::chrono::microseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

// Turns a library reply into text prefixed by `what`, the step that failed; a normal reply gives
// an empty string. The reply texts are counted bytes without a terminator, hence the explicit
// length.
std::string ReplyText(const amqp_rpc_reply_t& r, const char* what) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return std::string(what) + ": missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return std::string(what) + ": " + amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id has to be checked before the cast, because `decoded` points to a different
      // struct for each method.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return std::string(what) + ": connection closed by the broker: " + std::to_string(m->reply_code) + " " +
               std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return std::string(what) + ": channel closed by the broker: " + std::to_string(m->reply_code) + " " +
               std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
      }
      return std::string(what) + ": broker error";
  }
  return std::string(what) + ": unknown reply";
}

Error Lost(std::string msg) { return Error::Make(ErrorKind::kConnectionLost, std::move(msg)); }

// ------------------------------------------------------------------ rabbitmq-c

class AmqpTransport final : public Transport {
 public:
  ~AmqpTransport() override { Close(); }

  Status Open(const RabbitMQConfig& cfg) override {
    // Frees what an earlier connection left, including one marked broken, so that Open can be
    // called repeatedly on the same object.
    Close();
    queue_ = cfg.queue_name;
    conn_ = amqp_new_connection();
    // The socket belongs to the connection and is freed with it, so no path here releases it
    // separately.
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (!sock) return Fail(Error::Make(ErrorKind::kConnect, "cannot make a socket"));
    // Five seconds bound the dial, the login handshake and each later call that waits for a broker
    // reply. Without them a silent peer would hold the caller, and the mutex it has locked, for as
    // long as it stays silent.
    timeval tv = ToTimeval(std::chrono::seconds(5));
    amqp_set_handshake_timeout(conn_, &tv);
    amqp_set_rpc_timeout(conn_, &tv);
    int rc = amqp_socket_open_noblock(sock, cfg.host.c_str(), cfg.port, &tv);
    if (rc != AMQP_STATUS_OK) {
      return Fail(Error::Make(ErrorKind::kConnect, "dial " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
                                                       amqp_error_string2(rc)));
    }
    socket_open_ = true;
    // The arguments after the virtual host are the channel limit (0, none of our own), the largest
    // frame (131072 bytes) and the heartbeat (0, switched off).
    amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, cfg.username.c_str(),
                                    cfg.password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(Error::Make(ErrorKind::kConnect, ReplyText(r, "login")));
    logged_in_ = true;
    // The outcome is read from amqp_get_rpc_reply on the next line, so the direct return value is
    // not needed. The queue declaration and the confirm, qos and consume calls follow the same
    // pattern.
    amqp_channel_open(conn_, 1);
    r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(Error::Make(ErrorKind::kConnect, ReplyText(r, "channel")));
    // The flags are passive 0, durable 1, exclusive 0 and auto-delete 0. Declaring a queue that
    // already exists with the same properties succeeds; different properties make the broker close
    // the channel, and Open fails.
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, amqp_empty_table);
    r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      return Fail(Error::Make(ErrorKind::kConnect, ReplyText(r, "queue declare")));
    }
    open_ = true;
    // The broker numbers confirms per channel, starting from 1, so the local count restarts with
    // each new channel.
    next_tag_ = 0;
    return {};
  }

  bool IsOpen() const override { return open_; }

  void Close() override {
    if (!conn_) return;
    // The closing handshake is sent only on a connection still believed to be open. After Broken()
    // the peer may be gone and waiting for its replies would only cost time, so the connection is
    // just destroyed.
    if (open_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    }
    if (logged_in_ && open_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    open_ = logged_in_ = socket_open_ = false;
  }

  // Must come before the first Publish on a channel: the broker starts counting at confirm.select,
  // and next_tag_ has to stay in step with it.
  Status EnableConfirms() override {
    if (!open_) return Lost("connection is closed");
    amqp_confirm_select(conn_, 1);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Broken(ReplyText(r, "confirm select"));
    return {};
  }

  // Success means that the message was written to the socket, not that the broker has it;
  // WaitConfirm with the returned tag tells that.
  Result<uint64_t> Publish(const std::string& body) override {
    if (!open_) return Lost("connection is closed");
    amqp_basic_properties_t props{};
    // The library sends only the properties whose flag is set, so content_type and delivery_mode
    // would be dropped without these bits.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    // Mode 2 is persistent: together with the durable queue it lets the message outlive a broker
    // restart.
    props.delivery_mode = 2;
    amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
    // The empty exchange name is the default exchange, which routes by queue name, so the queue
    // name serves as the routing key.
    int rc = amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue_.c_str()), 0, 0, &props, b);
    if (rc != AMQP_STATUS_OK) return Broken(std::string("publish: ") + amqp_error_string2(rc));
    return ++next_tag_;
  }

  Status WaitConfirm(uint64_t tag, Clock::time_point deadline) override {
    for (;;) {
      if (!open_) return Lost("connection is closed");
      // The time left is worked out anew in each round, so a run of unrelated frames cannot
      // stretch the wait beyond the deadline.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // A timeout leaves the connection open. The answer may still arrive later, to be read by
      // Poll or passed over by the next WaitConfirm.
      if (left.count() <= 0) return Error::Make(ErrorKind::kTimeout, "confirmation timed out");
      timeval tv = ToTimeval(left);
      amqp_frame_t f;
      int rc = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
      if (rc == AMQP_STATUS_TIMEOUT) return Error::Make(ErrorKind::kTimeout, "confirmation timed out");
      if (rc != AMQP_STATUS_OK) return Broken(std::string("waiting for confirmation: ") + amqp_error_string2(rc));
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      switch (f.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
          auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
          // If message 7 timed out and 8 is now awaited, a late single ack for 7 does not cover 8,
          // and the loop reads on until the answer for 8.
          if (Covers(m->delivery_tag, m->multiple, tag)) return {};
          break;  // a late answer for an earlier message
        }
        case AMQP_BASIC_NACK_METHOD: {
          auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
          // A nack means the broker did not take responsibility for the message; the channel
          // itself stays usable.
          if (Covers(m->delivery_tag, m->multiple, tag)) return Error::Make(ErrorKind::kUnavailable, "nack");
          break;
        }
        case AMQP_BASIC_RETURN_METHOD:
          return Error::Make(ErrorKind::kUnavailable, "returned");
        default:
          if (Status st = OnOther(f); !st.ok()) return st;
      }
    }
  }

  // Drains the frames that have already arrived, without waiting. Late acks and nacks fall through
  // OnOther and are dropped, so this must not run while another thread is inside WaitConfirm; the
  // producer's mutex ensures that.
  Status Poll() override {
    while (open_) {
      timeval tv{0, 0};
      amqp_frame_t f;
      int rc = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
      if (rc == AMQP_STATUS_TIMEOUT) return {};
      if (rc != AMQP_STATUS_OK) return Broken(std::string("connection: ") + amqp_error_string2(rc));
      if (f.frame_type == AMQP_FRAME_METHOD) {
        if (Status st = OnOther(f); !st.ok()) return st;
      }
    }
    return Lost("connection is closed");
  }

  Status Qos(uint16_t prefetch) override {
    if (!open_) return Lost("connection is closed");
    // The arguments after the channel are a prefetch size of 0 (no byte limit), the message count,
    // and global 1, which RabbitMQ applies to the channel as a whole rather than to each consumer.
    amqp_basic_qos(conn_, 1, 0, prefetch, 1);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Broken(ReplyText(r, "qos"));
    return {};
  }

  Status Consume() override {
    if (!open_) return Lost("connection is closed");
    // The second of the three zero flags is no_ack: deliveries stay unacknowledged until Ack or
    // Reject, and the broker requeues them if the channel goes first.
    amqp_basic_consume(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Broken(ReplyText(r, "consume"));
    return {};
  }

  Result<std::optional<Delivery>> Next(std::chrono::milliseconds wait) override {
    if (!open_) return Lost("connection is closed");
    // Lets the library reuse the memory of earlier frames. Deliveries handed out before are
    // unaffected, because their bodies were copied into strings.
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    timeval tv = ToTimeval(wait);
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      Delivery d;
      d.body.assign(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      d.tag = env.delivery_tag;
      // Without the flag the property was not sent and its field means nothing; the delivery then
      // keeps mode 0.
      if (env.message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
        d.delivery_mode = env.message.properties.delivery_mode;
      }
      amqp_destroy_envelope(&env);
      return std::optional<Delivery>(std::move(d));
    }
    // An idle queue is not a failure: an empty optional tells the caller to try again, while an
    // error means the connection is lost.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      return std::optional<Delivery>();
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // A frame other than a delivery (a close, a cancel, a confirm).
      amqp_frame_t f;
      // The library has kept the unexpected frame for us. It must be read here, or the next
      // amqp_consume_message would stop at it again.
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(conn_, &f, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) return std::optional<Delivery>();
      if (rc != AMQP_STATUS_OK) return Broken(std::string("connection: ") + amqp_error_string2(rc));
      // Checked before OnOther, which would ignore it. The channel is still alive but would bring
      // no more deliveries, so it is treated as lost to make the consumer reconnect and subscribe
      // again.
      if (f.frame_type == AMQP_FRAME_METHOD && f.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
        return Broken("the broker cancelled the consumer");
      }
      if (f.frame_type == AMQP_FRAME_METHOD) {
        if (Status st = OnOther(f); !st.ok()) return st.error();
      }
      return std::optional<Delivery>();
    }
    return Broken(ReplyText(r, "consume"));
  }

  Status Ack(uint64_t tag) override {
    if (!open_) return Lost("connection is closed");
    // The final 0 acknowledges this tag alone, not the earlier ones. The broker sends no reply to
    // an ack, so a tag it refuses shows up later as a closed channel.
    int rc = amqp_basic_ack(conn_, 1, tag, 0);
    if (rc != AMQP_STATUS_OK) return Broken(std::string("ack: ") + amqp_error_string2(rc));
    return {};
  }

  Status Reject(uint64_t tag, bool requeue) override {
    if (!open_) return Lost("connection is closed");
    int rc = amqp_basic_reject(conn_, 1, tag, requeue ? 1 : 0);
    if (rc != AMQP_STATUS_OK) return Broken(std::string("reject: ") + amqp_error_string2(rc));
    return {};
  }

 private:
  // Tells whether a confirm for `dtag` settles message `mine`; with `multiple` it settles all tags
  // up to `dtag`. For message 5, a multiple ack for 7 counts, while a multiple ack for 3 or a
  // single ack for 7 does not.
  static bool Covers(uint64_t dtag, bool multiple, uint64_t mine) { return dtag == mine || (multiple && dtag > mine); }

  // A method frame that is no answer to a publish: a close ends the channel.
  Status OnOther(const amqp_frame_t& f) {
    switch (f.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        // The protocol expects close-ok in answer to a close. A closed channel is treated like a
        // lost connection, since there is just the one channel.
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return Broken("channel closed by the broker");
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        // Connection-level methods travel on channel 0, not on channel 1.
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return Broken("connection closed by the broker");
      }
      default:
        return {};  // connection.blocked / unblocked and the like change nothing here
    }
  }

  // Marks the connection unusable but keeps conn_, which the next Open or Close destroys. It
  // returns an Error so that functions returning a Status and those returning a Result can both
  // pass it on.
  Error Broken(std::string msg) {
    open_ = false;
    return Lost(std::move(msg));
  }
  // Undoes a partly finished Open so that the next attempt starts from nothing. The error's text
  // is already built when this runs, which matters because reply data lives in memory that goes
  // with the connection.
  Status Fail(Error e) {
    if (conn_) {
      if (logged_in_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn_);
    }
    conn_ = nullptr;
    open_ = logged_in_ = socket_open_ = false;
    return e;
  }

  amqp_connection_state_t conn_ = nullptr;
  bool socket_open_ = false, logged_in_ = false, open_ = false;
  std::string queue_;
  uint64_t next_tag_ = 0;
};

// ------------------------------------------------------------------ in-process broker

class MockBroker {
 public:
  static MockBroker& Get() {
    // One instance for the whole process, so a mock producer and a mock consumer with the same
    // queue name meet here.
    static MockBroker b;
    return b;
  }
  void Push(const std::string& q, std::string body, bool front) {
    std::lock_guard lk(mu_);
    auto& dq = queues_[q];
    if (front) {
      dq.push_front(std::move(body));
    } else {
      dq.push_back(std::move(body));
    }
    // Waiters on different queues share one condition variable; waking just one could pick a
    // waiter whose own queue is still empty.
    cv_.notify_all();
  }
  std::optional<std::string> Pop(const std::string& q, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    // The reference stays valid while the wait releases the mutex, because std::map does not move
    // its elements when others are inserted.
    auto& dq = queues_[q];
    if (!cv_.wait_for(lk, wait, [&] { return !dq.empty(); })) return std::nullopt;
    std::string b = std::move(dq.front());
    dq.pop_front();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> queues_;
};

// An in-process transport with the same delivery rules: a message handed out is held until Ack or
// Reject, and closing returns it to the front of the queue. Publishing counts as confirmed at
// once.
class MockTransport final : public Transport {
 public:
  ~MockTransport() override { Close(); }
  Status Open(const RabbitMQConfig& cfg) override {
    queue_ = cfg.queue_name;
    open_ = true;
    return {};
  }
  bool IsOpen() const override { return open_; }
  void Close() override {
    // Unacknowledged deliveries go back to the queue, as on a broker.
    for (auto& [tag, body] : unacked_) MockBroker::Get().Push(queue_, std::move(body), true);
    unacked_.clear();
    open_ = false;
  }
  Status EnableConfirms() override { return {}; }
  Result<uint64_t> Publish(const std::string& body) override {
    if (!open_) return Lost("connection is closed");
    MockBroker::Get().Push(queue_, body, false);
    return ++next_tag_;
  }
  Status WaitConfirm(uint64_t, Clock::time_point) override { return {}; }
  Status Poll() override { return {}; }
  Status Qos(uint16_t) override { return {}; }
  Status Consume() override { return {}; }
  Result<std::optional<Delivery>> Next(std::chrono::milliseconds wait) override {
    if (!open_) return Lost("connection is closed");
    if (!unacked_.empty()) return std::optional<Delivery>();  // prefetch 1
    auto b = MockBroker::Get().Pop(queue_, wait);
    if (!b) return std::optional<Delivery>();
    // Mode 2 matches what the real transport publishes with. The body is also kept under its tag,
    // so that a requeue or Close can put it back.
    Delivery d{*b, ++next_delivery_, 2};
    unacked_[d.tag] = *b;
    return std::optional<Delivery>(std::move(d));
  }
  Status Ack(uint64_t tag) override {
    if (unacked_.erase(tag) == 0) return Error::Invalid("unknown delivery tag");
    return {};
  }
  Status Reject(uint64_t tag, bool requeue) override {
    auto it = unacked_.find(tag);
    if (it == unacked_.end()) return Error::Invalid("unknown delivery tag");
    // Requeued messages go to the front and are therefore delivered next; without `requeue` the
    // message is dropped by the erase below.
    if (requeue) MockBroker::Get().Push(queue_, std::move(it->second), true);
    unacked_.erase(it);
    return {};
  }

 private:
  std::string queue_;
  bool open_ = false;
  uint64_t next_tag_ = 0, next_delivery_ = 0;
  std::map<uint64_t, std::string> unacked_;
};

// A null pointer means that the caller gave no way to stop, so the wait goes on.
bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Sleeps `d` in small steps so that `stop` cuts it short.
void Pause(std::chrono::nanoseconds d, const std::atomic<bool>* stop) {
  auto end = Clock::now() + d;
  while (!Stopped(stop) && Clock::now() < end) {
    auto left = end - Clock::now();
    // The smaller of the two values keeps the last step from overshooting: a 120 ms pause sleeps
    // about 50, 50 and 20 ms. A stop is noticed after one step at the latest.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace

std::unique_ptr<Transport> MakeTransport(bool is_mock) {
  if (is_mock) return std::make_unique<MockTransport>();
  return std::make_unique<AmqpTransport>();
}

RabbitMQConfig WithDefaults(RabbitMQConfig cfg) {
  if (cfg.host.empty()) cfg.host = "127.0.0.1";
  if (cfg.port == 0) cfg.port = 5672;
  if (cfg.queue_name.empty()) cfg.queue_name = kQueueName;
  // Negative intervals are replaced as well as zero, so that the retry loops do have a pause
  // between attempts. The user name and password get no default; ConnectWithRetry refuses empty
  // ones.
  if (cfg.reconnect_interval.count() <= 0) cfg.reconnect_interval = std::chrono::seconds(5);
  return cfg;
}

Status ConnectWithRetry(Transport& t, const RabbitMQConfig& cfg, const char* who, const std::atomic<bool>* stop) {
  // Checked before dialling because no number of retries can cure it. It applies to the mock
  // transport too.
  if (cfg.username.empty() || cfg.password.empty()) {
    return Error::Invalid("missing username/password");
  }
  bool first = true;
  for (;;) {
    // Tested ahead of each attempt, so a stop that arrives during the pause ends the loop without
    // another dial.
    if (Stopped(stop)) return Error::Make(ErrorKind::kClosed, "stopped");
    Status st = t.Open(cfg);
    if (st.ok()) return st;
    TLOG_ERROR << "[RabbitMQ Client] " << (first ? "RabbitMQConnect" : "RabbitMQ.TryReconnect") << ": " << who
               << " connect err: " << st.error().message;
    first = false;
    Pause(cfg.reconnect_interval, stop);
  }
}

// ------------------------------------------------------------------ producer

Producer::Producer(RabbitMQConfig cfg) : cfg_(std::move(cfg)), t_(MakeTransport(cfg_.is_mock)) {}

Result<std::unique_ptr<Producer>> Producer::NewProducer(RabbitMQConfig cfg, const std::atomic<bool>* stop) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Producer> p(new Producer(WithDefaults(std::move(cfg))));
  {
    std::lock_guard lk(p->mu_);
    if (Status st = ConnectWithRetry(*p->t_, p->cfg_, "producer", stop); !st.ok()) return st.error();
    // A failure is only logged: the real transport then counts as closed, and the watcher started
    // below reconnects and enables confirms again.
    if (Status st = p->t_->EnableConfirms(); !st.ok()) {
      TLOG_ERROR << "[RabbitMQ Client] Producer: confirm mode: " << st.error().message;
    }
  }
  // Started last, so the watcher never sees a producer without its first connection. The raw
  // pointer stays good because the object lives on the heap and its destructor joins the thread.
  p->watcher_ = std::thread([raw = p.get()] { raw->Watch(); });
  return p;
}

Producer::~Producer() {
  {
    std::lock_guard lk(wake_mu_);
    // Set under wake_mu_ so that the change cannot fall between the watcher's check of the flag
    // and its going to sleep, which would lose the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when the first connection failed and no watcher was started. Otherwise the join
  // must finish before the members the thread uses are destroyed.
  if (watcher_.joinable()) watcher_.join();
}

// Reports the last known state and may wait behind a SendMessage that holds the mutex.
bool Producer::IsClosed() const {
  std::lock_guard lk(mu_);
  return !t_->IsOpen();
}

// The caller must hold mu_. Confirms belong to the channel, so they have to be enabled again after
// each Open.
Status Producer::ConnectLocked() {
  Status st = t_->Open(cfg_);
  if (st.ok()) st = t_->EnableConfirms();
  return st;
}

// Notices a closed connection between sends (reading what the broker sent)
// and reconnects, pausing the interval before every attempt.
void Producer::Watch() {
  bool was_open = true;
  while (!stopping_) {
    bool open;
    {
      // mu_ is held only for the poll and released before the sleep, so senders are not kept out
      // while the watcher waits.
      std::lock_guard lk(mu_);
      if (t_->IsOpen()) {
        if (Status st = t_->Poll(); !st.ok()) {
          TLOG_ERROR << "[RabbitMQ Client] Producer connection closed with err: " << st.error().message
                     << ", retrying to reconnect";
        }
      }
      open = t_->IsOpen();
    }
    if (!open) {
      if (was_open) was_open = false;
      {
        std::unique_lock lk(wake_mu_);
        wake_.wait_for(lk, cfg_.reconnect_interval, [&] { return stopping_.load(); });
      }
      if (stopping_) break;
      std::lock_guard lk(mu_);
      if (Status st = ConnectLocked(); !st.ok()) {
        TLOG_ERROR << "[RabbitMQ Client] RabbitMQ.TryReconnect: connect err: " << st.error().message;
        // Covers the case where Open worked but confirms did not: the transport must not look open
        // without them.
        t_->Close();
      } else {
        TLOG_INFO << "[RabbitMQ Client] Producer reconnected";
        was_open = true;
      }
      continue;
    }
    std::unique_lock lk(wake_mu_);
    wake_.wait_for(lk, std::chrono::milliseconds(200), [&] { return stopping_.load(); });
  }
}

Status Producer::SendMessage(const Event& ev) {
  auto body = EncodeRecord(ev);
  if (!body.ok()) return body.error();
  // Held from publishing until the answer, so messages go out one at a time and no other thread
  // reads the frame this one waits for.
  std::lock_guard lk(mu_);
  auto tag = t_->Publish(*body);
  if (!tag.ok()) {
    return Error::Make(ErrorKind::kUnavailable,
                       "failed to publish message to exchange/queue with err: " + tag.error().message);
  }
  Status st = t_->WaitConfirm(*tag, Clock::now() + cfg_.confirm_timeout);
  if (st.ok()) return st;
  if (st.error().Is(ErrorKind::kTimeout)) {
    // A timeout leaves the outcome unknown: the broker may have queued the message, so sending it
    // again can produce a duplicate.
    return Error::Make(ErrorKind::kTimeout, "message delivery confirmation to exchange/queue timed out");
  }
  return Error::Make(ErrorKind::kUnavailable, "failed to deliver message to exchange/queue");
}

// ------------------------------------------------------------------ consumer

Result<std::unique_ptr<Consumer>> Consumer::NewConsumer(RabbitMQConfig cfg, const std::atomic<bool>* stop) {
  std::unique_ptr<Consumer> c(new Consumer(WithDefaults(std::move(cfg))));
  c->t_ = MakeTransport(c->cfg_.is_mock);
  if (Status st = ConnectWithRetry(*c->t_, c->cfg_, "consumer", stop); !st.ok()) return st.error();
  // Only logged: the real transport is closed by such a failure, and ConsumeMessages then
  // reconnects and sets the limit again.
  if (Status st = c->t_->Qos(1); !st.ok()) TLOG_ERROR << "[RabbitMQ Client] Consumer qos: " << st.error().message;
  return c;
}

Consumer::~Consumer() {
  std::lock_guard lk(mu_);
  t_->Close();
}

Status Consumer::Ack(uint64_t tag) {
  std::lock_guard lk(mu_);
  return t_->Ack(tag);
}

Status Consumer::Reject(uint64_t tag, bool requeue) {
  std::lock_guard lk(mu_);
  return t_->Reject(tag, requeue);
}

// Alternates between two states: without a subscription it connects if needed and subscribes; with
// one it fetches a delivery and runs the handler. Any loss leads back to the first state.
void Consumer::ConsumeMessages(const OnConsumeMessage& handler, const std::atomic<bool>& stop) {
  bool consuming = false;
  while (!stop) {
    if (!consuming) {
      Status st;
      {
        std::lock_guard lk(mu_);
        // A fresh connection from NewConsumer skips this and goes straight to subscribing.
        if (!t_->IsOpen()) {
          st = ConnectWithRetry(*t_, cfg_, "consumer", &stop);
          if (st.ok()) {
            TLOG_INFO << "[RabbitMQ Client] Consumer reconnected";
            if (Status q = t_->Qos(1); !q.ok()) TLOG_ERROR << "[RabbitMQ Client] Consumer qos: " << q.error().message;
          }
        }
        if (st.ok()) st = t_->Consume();
      }
      if (!st.ok()) {
        if (stop) break;
        bool open;
        {
          std::lock_guard lk(mu_);
          open = t_->IsOpen();
        }
        if (!open) {
          // The connection went while consuming began: reconnect first.
          TLOG_ERROR << "[RabbitMQ Client] Consumer connection closed with err: " << st.error().message
                     << ", retrying to reconnect";
          Pause(cfg_.reconnect_interval, &stop);
          continue;
        }
        TLOG_ERROR << "[RabbitMQ Client] consume failed with err: " << st.error().message
                   << ", retry consuming in 10 seconds";
        Pause(std::chrono::seconds(10), &stop);
        continue;
      }
      consuming = true;
    }
    Result<std::optional<Delivery>> d = std::optional<Delivery>();
    {
      std::lock_guard lk(mu_);
      // The short wait bounds how long the loop goes without looking at `stop`, and how long an
      // Ack from another thread waits for mu_.
      d = t_->Next(std::chrono::milliseconds(200));
    }
    if (!d.ok()) {
      TLOG_ERROR << "[RabbitMQ Client] Consumer connection closed with err: " << d.error().message
                 << ", retrying to reconnect";
      {
        std::lock_guard lk(mu_);
        // Makes IsOpen false and frees the old connection, so that the next round reconnects
        // instead of subscribing on it.
        t_->Close();
      }
      consuming = false;
      Pause(cfg_.reconnect_interval, &stop);
      continue;
    }
    // Called without mu_ held: the handler answers through Ack or Reject, which lock the same
    // non-recursive mutex and would deadlock otherwise.
    if (d->has_value()) handler(*this, **d);
  }
}

}  // namespace tarni::archive
