#pragma once
// Redis connection pool on hiredis. Outcomes are the common status form
// (utils/utils/status/status.h).
//
// Commands are argument vectors, never text built from input:
//
//   auto pool = NewRedisPool("redis://:secret@127.0.0.1:6379/2");
//   if (!pool.ok()) ...;
//   auto r = (*pool)->Do({"HGET", "tarni:tasks", task_id});
//   if (!r.ok()) ...; else if (r->IsNil()) ...; else use(r->str);
//
// Every call borrows one connection and gives it back before returning. A
// connection taken from the idle list is checked with PING; the PING travels
// in the same write as the first command, so the check costs no extra round
// trip. A connection that fails the check (closed by the server while idle)
// before answering anything is dropped and the command goes out once more on
// a freshly dialled connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::utils::cache {

using utils::Error;
using utils::ErrorKind;
using utils::Status;
template <class T>
using Result = utils::Result<T>;

// The errors of this module, by kind: an absent map field (kNotFound, "not
// found"), an absent data-model record (kNotFound, "model not existed"), a
// pool at its connection limit (kPoolExhausted), a closed pool (kClosed), a
// Redis error reply (kStatement, the server's text), a failed dial
// (kConnect), a broken connection (kConnectionLost), a command past its
// time-out (kTimeout).
Error NotFoundError();
Error ModelNotExistError();

// One Redis reply. Error replies never reach callers as a Reply: Do returns
// them as an error of kind kStatement whose message is the server's text.
struct Reply {
  enum class Type { kNil, kStatus, kInteger, kString, kArray };
  Type type = Type::kNil;
  long long integer = 0;
  std::string str;  // bulk string or status text
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool IsOk() const { return type == Type::kStatus && str == "OK"; }
};

// The parts of a "redis://[user[:password]@]host[:port][/db]" URL.
struct RedisUrl {
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
};
Result<RedisUrl> ParseRedisUrl(std::string_view url);
// The URL with its password replaced by "***", for log lines and errors.
std::string MaskRedisUrl(std::string_view url);

struct RedisPoolOptions {
  int max_idle = 5000;                                // idle connections kept (<= 0: none kept)
  std::chrono::milliseconds idle_timeout{10000};       // idle longer is closed (<= 0: never)
  int max_active = 0;                                  // open connections at most (<= 0: no limit)
  bool wait = false;                                   // at the limit: wait (true) or fail at once
  std::chrono::milliseconds wait_timeout{10000};       // longest wait for a free connection
  // A borrowed idle connection is checked with PING when it has been idle at
  // least this long: 0 checks every borrow, negative never checks.
  std::chrono::milliseconds test_on_borrow_after{0};
  bool ping_on_dial = true;                            // a new connection must answer PING
  std::optional<std::string> password;                 // replaces the URL's password; AUTH when not empty
  std::optional<int> db;                               // replaces the URL's database
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{10000};         // per command read/write
};

struct RedisConnState;  // one hiredis connection (internal)

class RedisPool {
 public:
  using Args = std::initializer_list<std::string_view>;
  using ArgVec = std::vector<std::string>;

  // Checks the URL; dials nothing yet.
  static Result<std::shared_ptr<RedisPool>> Create(const std::string& url, RedisPoolOptions opts);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // One command on a borrowed connection.
  Result<Reply> Do(Args args);
  Result<Reply> Do(const ArgVec& args);
  // Several commands in one write; one reply per command. A Redis error reply
  // of any command makes the whole result an error (the others still ran).
  Result<std::vector<Reply>> Pipeline(const std::vector<ArgVec>& cmds);
  // Several commands in one write, each with its own outcome: an error
  // reply is that command's error only; a broken connection or a failed
  // borrow is the error of every command it left unanswered.
  std::vector<Result<Reply>> PipelineEach(const std::vector<ArgVec>& cmds);
  // PipelineEach in two steps, so that other work overlaps the round trip:
  // SendEach borrows a connection and writes the commands out; Receive on
  // the returned object reads the replies (one per command, with the same
  // outcomes as PipelineEach) and gives the connection back. An object
  // destroyed without Receive closes its connection (its replies are still
  // on their way); the commands may have run.
  //
  // `before_write`, when given, runs with the connection in hand, right
  // before the commands are written, and may change them (a command whose
  // choice depends on the moment it goes out). It runs again before the
  // commands are sent once more on a new connection, after the first
  // connection turned out closed.
  using BeforeWrite = std::function<void(std::vector<ArgVec>&)>;
  class Sent {
   public:
    Sent() = default;
    Sent(Sent&&) noexcept;
    Sent& operator=(Sent&&) = delete;
    ~Sent();
    std::vector<Result<Reply>> Receive();

   private:
    friend class RedisPool;
    RedisPool* pool_ = nullptr;        // until Receive
    RedisConnState* conn_ = nullptr;   // none when the borrow failed (err_)
    std::vector<ArgVec> cmds_;
    bool checked_ = false;             // a borrow check's PING went first
    std::optional<Error> err_;
    BeforeWrite before_write_;         // run again before a re-send
  };
  Sent SendEach(std::vector<ArgVec> cmds, BeforeWrite before_write = {});
  Status Ping();

  // A connection held for several commands (WATCH/MULTI and the like); it
  // goes back to the pool when the object is destroyed.
  class Conn {
   public:
    Conn() = default;
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    ~Conn();
    Result<Reply> Do(Args args);
    Result<Reply> Do(const ArgVec& args);
    Result<std::vector<Reply>> Pipeline(const std::vector<ArgVec>& cmds);
    bool valid() const { return conn_ != nullptr; }

   private:
    friend class RedisPool;
    RedisPool* pool_ = nullptr;
    RedisConnState* conn_ = nullptr;
  };
  Result<Conn> Get();

  // Closes the idle connections; later borrows fail with kClosed.
  void Close();

  struct Stats {
    int active = 0;  // open connections, idle ones included
    int idle = 0;
  };
  Stats GetStats();
  const std::string& masked_url() const { return masked_url_; }

 private:
  RedisPool(RedisUrl url, std::string masked, RedisPoolOptions opts);
  Result<RedisConnState*> Acquire();
  void Release(RedisConnState* c);
  Result<RedisConnState*> Dial();
  Result<std::vector<Reply>> Run(RedisConnState*& c, const std::vector<ArgVec>* cmds, Args* one,
                                 std::vector<Result<Reply>>* each = nullptr);
  bool Write(RedisConnState* c, const std::vector<ArgVec>* cmds, Args* one);
  Result<std::vector<Reply>> Read(RedisConnState*& c, size_t n, bool check, bool may_redial, bool* again,
                                  std::vector<Result<Reply>>* each);
  std::vector<Result<Reply>> ReceiveEach(Sent& s);

  RedisUrl url_;
  std::string masked_url_;
  RedisPoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RedisConnState*> idle_;  // front: most recently returned
  int active_ = 0;
  bool closed_ = false;
};

// A pool keeping at most `max_idle` idle connections and closing those idle
// longer than `idle_timeout`; new connections authenticate, select the URL's
// database and must answer PING; every borrow is checked with PING.
Result<std::shared_ptr<RedisPool>> NewRedisPool2(const std::string& url, int max_idle,
                                                 std::chrono::milliseconds idle_timeout);
// NewRedisPool2 with 5000 idle connections and a 10 s idle time-out.
Result<std::shared_ptr<RedisPool>> NewRedisPool(const std::string& url);

// Commands of several modules sent in one round trip: each module adds its
// command with the handler of its reply, Run sends them all in one write on
// one connection and calls the handlers in the order the commands were added
// (which is the order Redis ran them in).
//
//   RedisBatch b;
//   cache.GetIn(b, id, [&](std::optional<std::string> v) { ... });
//   b.Add({"LPOP", queue, "100"}, [&](Result<Reply> r) { ... });
//   b.Run(*pool);
//
// Run may also go in two steps, with other work (a SQL read) done while the
// commands travel: b.Send(*pool); ...; b.Wait();
class RedisBatch {
 public:
  using Handler = std::function<void(Result<Reply>)>;
  RedisBatch() = default;
  RedisBatch(const RedisBatch&) = delete;
  RedisBatch& operator=(const RedisBatch&) = delete;
  ~RedisBatch() { Wait(); }
  void Add(RedisPool::ArgVec cmd, Handler on_reply);
  // A command chosen when the batch goes out: `choose` runs with the
  // connection in hand, right before the write (and again before a re-send
  // on a new connection), for a command whose right form depends on how late
  // it is sent. It keeps its place among the batch's commands.
  using Chooser = std::function<RedisPool::ArgVec()>;
  void AddChosen(Chooser choose, Handler on_reply);
  bool empty() const { return cmds_.empty(); }
  size_t size() const { return cmds_.size(); }
  // One round trip (none when empty); every handler is called once.
  void Run(RedisPool& pool);
  // Run's first half: the commands added so far are written out.
  void Send(RedisPool& pool);
  // Run's second half: reads the replies of Send and calls their handlers
  // (nothing when nothing was sent).
  void Wait();

 private:
  std::vector<RedisPool::ArgVec> cmds_;
  std::vector<Handler> handlers_;
  std::vector<std::pair<size_t, Chooser>> choosers_;  // by place in cmds_
  std::optional<RedisPool::Sent> sent_;  // written out, replies not read yet
  std::vector<Handler> sent_handlers_;   // their handlers
};

// A Lua script run with EVALSHA, loaded on first use and again after the
// server forgot it (NOSCRIPT).
class Script {
 public:
  explicit Script(std::string source) : src_(std::move(source)) {}
  Result<Reply> Run(RedisPool& pool, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) const;
  // The script as one EVAL command, for a pipeline or batch: it carries its
  // source, so it cannot fail for a script the server forgot.
  RedisPool::ArgVec EvalCommand(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
  // The script as one EVALSHA command (its digest loaded first when not yet
  // known), for a batch whose commands may run before a fallback: a reply
  // for which Forgotten is true ran nothing, and the caller runs the script
  // again with Run.
  Result<RedisPool::ArgVec> ShaCommand(RedisPool& pool, const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) const;
  bool Forgotten(const Result<Reply>& r) const;

 private:
  Result<std::string> Sha(RedisPool& pool) const;

  std::string src_;
  mutable std::mutex mu_;
  mutable std::string sha_;
};

}  // namespace tarni::utils::cache
