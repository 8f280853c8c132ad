/*
 * Hands out ports to tasks and changes the host firewall rules for them. A fetch draws a number
 * from the scheduler of its protocol, enters it in the pool's held set, has the checker probe it
 * and wraps it in a lease, whose end takes the entry out again. The pool's mutex guards that set
 * but is not kept during the probe, so a slow probe does not block other fetches. The firewall
 * part shares no state with the pool and runs iptables as a child process.
 */
#include "node/service/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/utils/log/log.h"

extern char** environ;

namespace tarni::node::service {

Status RangePort::SetRange(int64_t lo, int64_t hi) {
  // Checked on the 64-bit values, before the casts below could wrap 65536 to 0. The last test
  // refuses only 0 to 65535, whose size is 65536; 1 to 65535 passes.
  if (lo >= hi || lo < 0 || hi > 65535 || hi - lo + 1 > 65535)
    return Error::Invalid("Invalid range [" + std::to_string(lo) + " " + std::to_string(hi) + "]");
  low = uint16_t(lo);
  high = uint16_t(hi);
  return Status::Ok();
}

bool ValidPortRange(const std::vector<int64_t>& items) {
  if (items.size() < 2) return false;
  RangePort r;
  return r.SetRange(items[0], items[1]).ok();
}

std::unique_ptr<RandomPortScheduler> RandomPortScheduler::New(int64_t low, int64_t high) {
  auto s = std::unique_ptr<RandomPortScheduler>(new RandomPortScheduler());
  if (!s->range_.SetRange(low, high).ok()) return nullptr;
  s->r_.seed(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()));
  return s;
}

uint16_t RandomPortScheduler::Port() {
  // The draw is an offset: for 40000 to 40100 it lies in 0 to 100, so both bounds can come up.
  std::uniform_int_distribution<int> d(0, range_.high - range_.low);
  std::lock_guard<std::mutex> l(mu_);
  return uint16_t(range_.low + d(r_));
}

bool PortCheckByListen::IsValid(std::string_view protocol, uint16_t port) {
  int type;
  if (protocol == "tcp")
    type = SOCK_STREAM;
  else if (protocol == "udp")
    type = SOCK_DGRAM;
  else
    return false;
  // SOCK_CLOEXEC keeps the probe socket out of an iptables child that another thread may start
  // meanwhile.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TLOGF_WARNING("[port] socket: %s\n", strerror(errno));
    return false;
  }
  // A TCP port in TIME_WAIT is usable by a listener that sets SO_REUSEADDR,
  // as the task's own listener does.
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && type == SOCK_STREAM) ok = listen(fd, 1) == 0;
  if (!ok) TLOGF_DEBUG("[port] %s port %d: %s\n", std::string(protocol).c_str(), int(port), strerror(errno));
  close(fd);
  return ok;
}

PortLease& PortLease::operator=(PortLease&& o) noexcept {
  if (this != &o) {
    // The port held so far goes back first; overwriting pool_ alone would leave its entry in the
    // held set. In the move constructor pool_ is still null, so this does nothing.
    Release();
    pool_ = std::move(o.pool_);
    protocol_ = std::move(o.protocol_);
    port_ = o.port_;
    o.pool_.reset();
    o.port_ = 0;
  }
  return *this;
}

void PortLease::Release() {
  if (pool_) pool_->Release(protocol_, port_);
  // With the pool cleared, a second call, such as the destructor's after an explicit release, does
  // nothing.
  pool_.reset();
}

Result<PortLease> PortPool::FetchPort(std::string_view protocol) {
  if (!udp_ || !tcp_ || !checker_) return Error::Make(utils::ErrorKind::kUnavailable, "no port scheduler or checker");
  PortScheduler* s;
  if (protocol == "tcp")
    s = tcp_.get();
  else if (protocol == "udp")
    s = udp_.get();
  else
    return Error::Invalid("Invalid protocol " + std::string(protocol));
  std::string proto(protocol);
  for (int i = 0; i < kMaxTries; ++i) {
    uint16_t port = s->Port();
    {
      // Claimed before the probe, so a concurrent fetch cannot take it
      // between the probe and the claim.
      std::lock_guard<std::mutex> l(mu_);
      // The protocol is part of the key, so tcp 40000 and udp 40000 can be held at once.
      if (!held_.emplace(proto, port).second) continue;
    }
    // The lease shares ownership of the pool, which must therefore itself be owned by a
    // shared_ptr.
    if (checker_->IsValid(proto, port)) return PortLease(shared_from_this(), proto, port);
    Release(proto, port);
  }
  return Error::Make(utils::ErrorKind::kUnavailable,
                     std::string("Fetch ") + (protocol == "tcp" ? "Tcp" : "Udp") + " Port failed too many times");
}

size_t PortPool::Held() const {
  std::lock_guard<std::mutex> l(mu_);
  return held_.size();
}

void PortPool::Release(const std::string& protocol, uint16_t port) {
  std::lock_guard<std::mutex> l(mu_);
  held_.erase({protocol, port});
}

std::vector<std::string> FirewallCommand(bool insert, std::string_view chain, std::string_view protocol,
                                         uint16_t port) {
  return {"iptables", "-w", "5", insert ? "-I" : "-D", std::string(chain), "-p", std::string(protocol),
          "--dport", std::to_string(port), "-j", "ACCEPT"};
}

namespace {
std::mutex& FirewallMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

Status PortManage(bool insert, std::string_view chain, std::string_view protocol, uint16_t port) {
  std::vector<std::string> args = FirewallCommand(insert, chain, protocol, port);
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::lock_guard<std::mutex> l(FirewallMutex());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error::Make(utils::ErrorKind::kIo, std::string("start iptables: ") + strerror(rc));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error::Make(utils::ErrorKind::kIo, std::string("wait for iptables: ") + strerror(errno));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Status::Ok();
  // A child ended by signal 9 is reported as 128 + 9 = 137, as a shell does.
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return Error::Make(utils::ErrorKind::kStatement, "iptables exited with status " + std::to_string(code), code);
}

}  // namespace tarni::node::service
