/*
 * Controls RabbitMQ for the tests by running scripts/services.sh through the shell, and looks into
 * queues over a plain rabbitmq-c connection. The shared broker is found from environment
 * variables, and its port is also the base from which private brokers derive theirs. A
 * PrivateBroker keeps its state and log in its temporary folder, so Stop followed by Start works
 * on the same data. Peek uses one channel and keeps a flag that its queue calls check first.
 */
#include "archive/tests/support/broker.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarni::archive::testing {

namespace {
std::string Services() { return std::string(TARNI_SOURCE_DIR) + "/scripts/services.sh"; }

// Gives the command's exit status, or -1 when it did not exit normally, for instance when a signal
// killed it. A caller comparing with 0 sees a failure either way.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
}  // namespace

BrokerAddr SharedBroker() {
  BrokerAddr a;
  a.host = ::tarni::testing::RequireEnv("TARNI_TEST_RABBITMQ_HOST");
  a.port = std::atoi(::tarni::testing::RequireEnv("TARNI_TEST_RABBITMQ_PORT").c_str());
  a.user = ::tarni::testing::RequireEnv("TARNI_TEST_RABBITMQ_USER");
  a.password = ::tarni::testing::RequireEnv("TARNI_TEST_RABBITMQ_PASSWORD");
  return a;
}

int SharedCtl(const std::string& args) {
  int shared = SharedBroker().port;
  // The script takes a port base, and the AMQP port lies 672 above it: port 5672 means base 5000.
  // The arguments go into a shell command as they are, so callers quote what the shell would
  // interpret.
  return Shell("TARNI_PORT_BASE=" + std::to_string(shared - 672) + " bash " + Services() + " rabbitmqctl " + args +
               " >/dev/null 2>&1");
}

// Only standard output is returned. The exit status is dropped, and a command that cannot be
// launched gives an empty string.
std::string SharedCtlOut(const std::string& args) {
  int shared = SharedBroker().port;
  std::string cmd = "TARNI_PORT_BASE=" + std::to_string(shared - 672) + " bash " + Services() + " rabbitmqctl " + args +
                    " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

PrivateBroker::PrivateBroker(int slot) {
  // Private brokers sit above the shared one: AMQP port shared + 48 + 21 * slot.
  int shared = SharedBroker().port;
  // With the shared broker on 5672, slot 0 gets base 5048 and AMQP port 5720, and slot 1 gets port
  // 5741. Nothing is started yet.
  base_ = shared + 48 + 21 * slot - 672;
}

// The body runs before dir_ is destroyed, so the script can still use the state folder while
// stopping the broker.
PrivateBroker::~PrivateBroker() {
  if (running_) Stop();
}

// Host and login stay at the BrokerAddr defaults.
BrokerAddr PrivateBroker::addr() const {
  BrokerAddr a;
  a.port = base_ + 672;
  return a;
}

// Output is appended, so one log covers every start, stop and control command of this broker.
int PrivateBroker::Run(const std::string& verb_args) {
  return Shell("TARNI_STATE=" + dir_.path() + " TARNI_PORT_BASE=" + std::to_string(base_) + " bash " + Services() +
               " " + verb_args + " >>" + dir_.path() + "/services.log 2>&1");
}

bool PrivateBroker::Start() {
  // A start right after a stop can meet the old Erlang node still letting go
  // of its ports (the new one then exits at once): try again a little later.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    running_ = Run("start rabbitmq") == 0;
    if (running_) break;
    // What a failed start left (a node still booting on a loaded machine)
    // would hold the ports of the next attempt and of later tests.
    Run("stop rabbitmq");
    std::fprintf(stderr, "private broker: start %d failed%s\n", attempt, attempt < 3 ? ", trying again in 2 s" : "");
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return running_;
}

void PrivateBroker::Stop() {
  Run("stop rabbitmq");
  running_ = false;
}

int PrivateBroker::Ctl(const std::string& args) { return Run("rabbitmqctl " + args); }

// ------------------------------------------------------------------ Peek

#define CONN static_cast<amqp_connection_state_t>(conn_)

Peek::Peek(const BrokerAddr& a) {
  auto c = amqp_new_connection();
  // Stored before anything can fail, so that the destructor can free the connection after an early
  // return.
  conn_ = c;
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  timeval tv{5, 0};
  // The five seconds limit the opening of the socket only. A return from here on leaves ok_ false.
  if (amqp_socket_open_noblock(s, a.host.c_str(), a.port, &tv) != AMQP_STATUS_OK) return;
  if (amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str()).reply_type !=
      AMQP_RESPONSE_NORMAL)
    return;
  amqp_channel_open(c, 1);
  ok_ = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
}

Peek::~Peek() {
  // The polite close needs a working channel and login; destroying the connection below is needed
  // in both cases.
  if (ok_) {
    amqp_channel_close(CONN, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(CONN, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(CONN);
}

bool Peek::Purge(const std::string& queue) {
  if (!ok_) return false;
  amqp_queue_declare(CONN, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
  // The broker closes the channel when a declaration fails, so the object marks itself unusable
  // and later calls return at once.
  if (amqp_get_rpc_reply(CONN).reply_type != AMQP_RESPONSE_NORMAL) return ok_ = false;
  amqp_queue_purge(CONN, 1, amqp_cstring_bytes(queue.c_str()));
  return amqp_get_rpc_reply(CONN).reply_type == AMQP_RESPONSE_NORMAL;
}

std::optional<std::pair<uint32_t, uint32_t>> Peek::Counts(const std::string& queue) {
  if (!ok_) return std::nullopt;
  // The first 1 makes the declaration passive: it reports on an existing queue without creating
  // it. A missing queue is a channel error, which ends the use of this Peek.
  auto* r = amqp_queue_declare(CONN, 1, amqp_cstring_bytes(queue.c_str()), 1, 1, 0, 0, amqp_empty_table);
  if (!r || amqp_get_rpc_reply(CONN).reply_type != AMQP_RESPONSE_NORMAL) {
    ok_ = false;
    return std::nullopt;
  }
  return std::make_pair(r->message_count, r->consumer_count);
}

std::optional<Message> Peek::Get(const std::string& queue) {
  if (!ok_) return std::nullopt;
  // The last argument turns acknowledgements off, so reading a message also removes it from the
  // queue.
  amqp_rpc_reply_t r = amqp_basic_get(CONN, 1, amqp_cstring_bytes(queue.c_str()), 1);
  // An empty queue is a normal reply too, with another method id, and therefore also gives
  // nullopt.
  if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
  amqp_message_t m;
  if (amqp_read_message(CONN, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
  Message out;
  out.body.assign(static_cast<const char*>(m.body.bytes), m.body.len);
  // The field counts only when its flag is set; otherwise delivery_mode stays 0.
  if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = m.properties.delivery_mode;
  amqp_destroy_message(&m);
  return out;
}

bool Peek::Publish(const std::string& queue, const std::string& body) {
  if (!ok_) return false;
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  p.delivery_mode = 2;
  amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
  // The empty exchange name is AMQP's default exchange, which routes by queue name. Success means
  // the message was written out, not that the broker confirmed it.
  return amqp_basic_publish(CONN, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &p, b) ==
         AMQP_STATUS_OK;
}

}  // namespace tarni::archive::testing
