/*
 * Checks how a port is chosen, held and opened in the firewall. A pool draws a number from the
 * scheduler of the protocol, passes over held ones, probes the rest with its checker and hands out
 * a lease; a counting checker and a scheduler with a fixed order let the tests follow each step.
 * The firewall tests run PortManage against a script put first on PATH, with no tool to be found,
 * and with the real iptables in a namespace of its own. Tests that change PATH put the old value
 * back, since the environment belongs to the whole process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "node/service/port.h"
#include "node/tests/bound_ports.h"
#include "utils/testing/program.h"
#include "utils/testing/test_env.h"

namespace tarni::node::service {
namespace {

// Gives a fixed answer without opening a socket. The count shows whether the pool reached the
// probe at all, and it is atomic because ConcurrentFetchesGetDistinctPortsWhileHeld probes from
// 200 threads.
class CountingChecker : public PortChecker {
 public:
  explicit CountingChecker(bool answer) : answer_(answer) {}
  bool IsValid(std::string_view, uint16_t) override {
    ++probes;
    return answer_;
  }
  std::atomic<int> probes{0};

 private:
  bool answer_;
};

// UDP and TCP get a scheduler each over the same range. Keep lo below hi: New returns null for
// equal bounds, and a pool without a scheduler cannot hand out ports.
std::shared_ptr<PortPool> MakePool(int lo, int hi, std::shared_ptr<PortChecker> c) {
  return std::make_shared<PortPool>(RandomPortScheduler::New(lo, hi), RandomPortScheduler::New(lo, hi), std::move(c));
}

// Bounds run from 1 to 65535 with the first strictly below the second; a third item does not
// matter. A refused SetRange leaves the old bounds, here 10 and 20, in place.
TEST(PortRange, ValidationTable) {
  struct Case {
    std::vector<int64_t> items;
    bool ok;
  } cases[] = {
      {{40000, 40100}, true},       {{40000, 40100, 50000}, true}, {{40000, 40000}, false},
      {{40000}, false},             {{}, false},                   {{40100, 40000}, false},
      {{-1, 100}, false},           {{1, 65536}, false},           {{0, 65535}, false},
      {{1, 65535}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPortRange(c.items), c.ok) << ::testing::PrintToString(c.items);
  RangePort r;
  ASSERT_TRUE(r.SetRange(10, 20).ok());
  auto st = r.SetRange(30, 30);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Invalid range [30 30]");
  EXPECT_EQ(r.low, 10);
  EXPECT_EQ(r.high, 20);
}

TEST(PortScheduler, DrawsBothBoundsAndNothingElse) {
  auto s = RandomPortScheduler::New(40000, 40001);
  ASSERT_TRUE(s);
  std::set<int> seen;
  // With two equally likely ports, 200 draws miss one of them with a chance of about 2 to the
  // power of -199.
  for (int i = 0; i < 200; ++i) seen.insert(s->Port());
  EXPECT_EQ(seen, (std::set<int>{40000, 40001}));
  EXPECT_EQ(RandomPortScheduler::New(5, 5), nullptr);
}

TEST(FetchPort, FullRangeFailsAfterExactlyFiveProbes) {
  for (const char* proto : {"udp", "tcp"}) {
    auto checker = std::make_shared<CountingChecker>(false);
    auto pool = MakePool(40000, 40100, checker);
    auto r = pool->FetchPort(proto);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(checker->probes.load(), 5) << proto;
    EXPECT_EQ(r.error().message,
              std::string("Fetch ") + (std::string(proto) == "tcp" ? "Tcp" : "Udp") + " Port failed too many times");
    // A port the probe refused is not left reserved.
    EXPECT_EQ(pool->Held(), 0u);
  }
}

TEST(FetchPort, InvalidProtocolFailsBeforeDrawing) {
  auto checker = std::make_shared<CountingChecker>(true);
  auto pool = MakePool(40000, 40100, checker);
  auto r = pool->FetchPort("sctp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Invalid protocol sctp");
  EXPECT_EQ(checker->probes.load(), 0);
  PortPool empty(nullptr, nullptr, nullptr);
  auto e = empty.FetchPort("udp");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "no port scheduler or checker");
}

// Ports bound by another program are refused by the bind probe.
TEST(FetchPort, BoundPortsAreRefusedByTheProbe) {
  testing::BoundUdpPair bound;
  ASSERT_TRUE(bound.ok());
  int base = bound.base();
  auto pool = MakePool(base, base + 1, std::make_shared<PortCheckByListen>());
  auto r = pool->FetchPort("udp");
  EXPECT_FALSE(r.ok());
  // The same pool then succeeds, so a refusal is not remembered.
  bound.Close();
  auto again = pool->FetchPort("udp");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_GE(again->port(), base);
}

// The bind probe reserves nothing: the lease keeps a port out of the choice.
TEST(FetchPort, ConcurrentFetchesGetDistinctPortsWhileHeld) {
  auto pool = MakePool(40000, 40000 + 2999, std::make_shared<CountingChecker>(true));
  // Sized before the threads start, so each one writes its own slot and no lock is needed. A slot
  // left empty has port 0.
  std::vector<PortLease> leases(200);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 200; ++i)
    ts.emplace_back([&, i] {
      auto r = pool->FetchPort("udp");
      if (r.ok())
        leases[i] = std::move(*r);
      else
        ++failures;
    });
  for (auto& t : ts) t.join();
  std::set<int> ports;
  for (auto& l : leases)
    if (l.port()) ports.insert(l.port());
  // Five draws of 3000 ports with at most 199 held: a failure is possible
  // only with odds far below one in a billion.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ports.size(), 200u);
  EXPECT_EQ(pool->Held(), 200u);
  // Destroying a lease gives its port back.
  leases.clear();
  EXPECT_EQ(pool->Held(), 0u);
}

// Draws in a fixed order, so a test knows which port comes next.
class SequenceScheduler : public PortScheduler {
 public:
  explicit SequenceScheduler(std::vector<uint16_t> ports) : ports_(std::move(ports)) {}
  // Wraps round at the end of the list, which must not be empty.
  uint16_t Port() override { return ports_[next_++ % ports_.size()]; }

 private:
  std::vector<uint16_t> ports_;
  size_t next_ = 0;
};

TEST(FetchPort, AHeldPortIsNotHandedOutAgain) {
  auto checker = std::make_shared<CountingChecker>(true);
  auto pool = std::make_shared<PortPool>(std::make_unique<SequenceScheduler>(std::vector<uint16_t>{40000, 40001}),
                                         std::make_unique<SequenceScheduler>(std::vector<uint16_t>{40000}), checker);
  auto a = pool->FetchPort("udp");  // draws 40000
  auto b = pool->FetchPort("udp");  // draws 40001
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->port(), 40000);
  EXPECT_EQ(b->port(), 40001);
  EXPECT_EQ(checker->probes.load(), 2);
  auto c = pool->FetchPort("udp");  // five draws of held ports
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(checker->probes.load(), 2) << "held ports are not probed";
  // The same number over TCP is a different port.
  auto t = pool->FetchPort("tcp");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->port(), 40000);
  // The UDP sequence has been drawn seven times, so the next fetch first draws 40001, still held
  // by b, and takes 40000 on its second draw.
  a->Release();
  auto d = pool->FetchPort("udp");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->port(), 40000);
}

TEST(Firewall, CommandVector) {
  EXPECT_EQ(FirewallCommand(true, "INPUT", "udp", 40001),
            (std::vector<std::string>{"iptables", "-w", "5", "-I", "INPUT", "-p", "udp", "--dport", "40001", "-j",
                                      "ACCEPT"}));
  auto del = FirewallCommand(false, "INPUT", "tcp", 41000);
  EXPECT_EQ(del[3], "-D");
  EXPECT_EQ(del[6], "tcp");
}

// A stand-in iptables first on PATH records its arguments; two changes asked
// at once run one after the other.
TEST(Firewall, StandInToolSeesArgumentsOneChangeAtATime) {
  tarni::testing::TempDir dir;
  std::string log = dir.path() + "/calls";
  {
    // The block closes the script before it runs, since Linux refuses to execute a file that is
    // open for writing.
    std::ofstream s(dir.path() + "/iptables");
    // Overlapping runs would log two starts in a row, which the 0.2 s sleep makes visible. The
    // third argument, after -w 5, is the action; a delete exits with 3.
    s << "#!/bin/sh\n"
         "echo \"start $*\" >> " << log << "\n"
         "sleep 0.2\n"
         "echo \"end $*\" >> " << log << "\n"
         "[ \"$3\" = \"-D\" ] && exit 3\n"
         "exit 0\n";
  }
  chmod((dir.path() + "/iptables").c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The environment is changed before the threads start and restored after they join, as setenv
  // must not run beside a reader of it.
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  Status a, b;
  std::thread t1([&] { a = PortManage(true, "INPUT", "udp", 40001); });
  std::thread t2([&] { b = PortManage(false, "INPUT", "tcp", 40002); });
  t1.join();
  t2.join();
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, 3);
  std::string calls = tarni::testing::ReadWholeFile(log);
  std::vector<std::string> lines;
  std::stringstream ss(calls);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << calls;
  // start, end of one change, then start, end of the other.
  EXPECT_EQ(lines[0].substr(6), lines[1].substr(4));
  // The marks 'start ' and 'end ' have six and four characters, so both cuts leave the bare
  // arguments.
  EXPECT_EQ(lines[2].substr(6), lines[3].substr(4));
  // Either thread may go first, so the two changes are compared as a set.
  std::set<std::string> changes{lines[0].substr(6), lines[2].substr(6)};
  EXPECT_EQ(changes, (std::set<std::string>{"-w 5 -I INPUT -p udp --dport 40001 -j ACCEPT",
                                            "-w 5 -D INPUT -p tcp --dport 40002 -j ACCEPT"}));
}

TEST(Firewall, MissingToolIsAnError) {
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto st = PortManage(true, "INPUT", "udp", 40001);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, utils::ErrorKind::kIo);
}

// A real rule, inserted and deleted in a private network namespace of a
// child process (needs root and iptables, as CI has).
TEST(Firewall, RealRuleInAPrivateNetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a test assertion in it would not reach the
  // parent. _exit skips the exit handlers and buffered output copied from the parent.
  if (pid == 0) {
    // The new namespace has its own firewall tables, so the host's rules stay untouched.
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    if (!PortManage(true, "INPUT", "udp", 40001).ok()) _exit(11);
    FILE* f = popen("iptables -S INPUT", "r");
    char buf[4096] = {0};
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) pclose(f);
    std::string rules(buf, n);
    if (rules.find("-A INPUT -p udp -m udp --dport 40001 -j ACCEPT") == std::string::npos) _exit(12);
    if (!PortManage(false, "INPUT", "udp", 40001).ok()) _exit(13);
    f = popen("iptables -S INPUT", "r");
    n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) pclose(f);
    rules.assign(buf, n);
    if (rules.find("--dport 40001") != std::string::npos) _exit(14);
    // Deleting a rule that is not there fails with the tool's status.
    if (PortManage(false, "INPUT", "udp", 40001).ok()) _exit(15);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // The exit status has a meaning only if the child exited and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10 unshare, 11 insert, 12 rule missing, 13 delete, 14 rule left, 15 second delete";
}

}  // namespace
}  // namespace tarni::node::service
