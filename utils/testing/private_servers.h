#pragma once
// Real Redis and MariaDB servers that belong to one test, so the test may stop
// them under a running program and start them again without disturbing the
// tests that share the servers of scripts/services.sh. Header-only.
//
//   tarni::testing::PrivateRedis redis;          // started on a free port
//   tarni::testing::PrivateMariaDb db;           // a fresh data folder, database "tarni_test"
//   ... start the program with redis.Url() and db.Env().Dsn() ...
//   {
//     tarni::testing::StoreDown down(redis);     // stopped for this block
//     ... call the routes while Redis is down ...
//   }                                            // started again on the same port
//
// Both servers run from Debian's packages (redis-server, mariadbd), as the
// shared test servers do; a server that does not come up fails the test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/testing/program.h"
#include "utils/testing/test_env.h"

extern char** environ;

namespace tarni::testing {

namespace private_servers_detail {

inline bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Runs argv with its output appended to `log`; returns the child's pid (0 on failure).
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Runs argv to its end; its exit status (-1 when it could not start).
inline int Run(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = Spawn(args, log);
  if (pid == 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// SIGTERM, then SIGKILL after `grace`; waits for the end.
inline void Terminate(pid_t& pid, std::chrono::seconds grace) {
  if (pid == 0) return;
  kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

}  // namespace private_servers_detail

// A server the test may stop and start: the interface StoreDown needs.
class StoppableServer {
 public:
  virtual ~StoppableServer() = default;
  // Stops the server; connections to its port are refused until Start().
  virtual void Stop() = 0;
  // Starts it again on the same port with the same data; returns when it answers.
  virtual void Start() = 0;
  virtual bool running() const = 0;
};

// redis-server on a free loopback port, no persistence: data is lost on Stop().
class PrivateRedis : public StoppableServer {
 public:
  PrivateRedis() : port_(FreePort()) { Start(); }
  ~PrivateRedis() override { private_servers_detail::Terminate(pid_, std::chrono::seconds(5)); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  std::string LogPath() const { return dir_.path() + "/redis.log"; }

  void Start() override {
    if (pid_ != 0) return;
    pid_ = private_servers_detail::Spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                          "--save", "", "--appendonly", "no", "--dir", dir_.path(),
                                          "--daemonize", "no", "--maxclients", "2000"},
                                         LogPath());
    ASSERT_NE(pid_, 0) << "could not start redis-server";
    WaitUp();
  }
  void Stop() override { private_servers_detail::Terminate(pid_, std::chrono::seconds(10)); }
  bool running() const override { return pid_ != 0; }

 private:
  void WaitUp() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (private_servers_detail::PortAccepts(port_)) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        FAIL() << "redis-server exited; see " << LogPath() << ":\n" << ReadWholeFile(LogPath());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "redis-server did not answer on port " << port_;
  }

  TempDir dir_;
  int port_;
  pid_t pid_ = 0;
};

// mariadbd with a data folder of its own under a temporary folder, a database
// "tarni_test" and a user with every right on it (as scripts/services.sh makes
// them). Stop() ends the server and Start() brings it back with its data.
class PrivateMariaDb : public StoppableServer {
 public:
  PrivateMariaDb() : port_(FreePort()) { Init(); }
  ~PrivateMariaDb() override { private_servers_detail::Terminate(pid_, std::chrono::seconds(20)); }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  int port() const { return port_; }

  // The address in the form of the shared test servers' environment.
  MysqlEnv Env() const {
    MysqlEnv e;
    e.host = "127.0.0.1";
    e.port = port_;
    e.user = "tarni_test";
    e.password = "tarni_test_pw";
    e.database = "tarni_test";
    return e;
  }
  std::string LogPath() const { return dir_.path() + "/error.log"; }

  void Start() override {
    if (pid_ != 0) return;
    std::vector<std::string> args = {"mariadbd", "--no-defaults", "--datadir=" + Data(), "--socket=" + Socket(),
                                     "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                     "--pid-file=" + dir_.path() + "/mysqld.pid", "--log-error=" + LogPath(),
                                     "--tmpdir=" + Tmp(),
                                     "--skip-name-resolve", "--innodb-buffer-pool-size=32M",
                                     "--innodb-log-file-size=16M", "--max-connections=300",
                                     "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci"};
    if (geteuid() == 0) args.insert(args.begin() + 2, "--user=root");
    pid_ = private_servers_detail::Spawn(args, dir_.path() + "/stdout.log");
    ASSERT_NE(pid_, 0) << "could not start mariadbd";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (private_servers_detail::PortAccepts(port_)) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        FAIL() << "mariadbd exited; see " << LogPath() << ":\n" << ReadWholeFile(LogPath());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "mariadbd did not answer on port " << port_;
  }
  void Stop() override { private_servers_detail::Terminate(pid_, std::chrono::seconds(30)); }
  bool running() const override { return pid_ != 0; }

 private:
  void Init() {
    namespace d = private_servers_detail;
    const std::string user = geteuid() == 0 ? "root" : (getenv("USER") ? getenv("USER") : "");
    std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--datadir=" + Data(),
                                        "--auth-root-authentication-method=socket",
                                        "--auth-root-socket-user=" + user, "--skip-test-db",
                                        "--tmpdir=" + Tmp()};
    if (geteuid() == 0) install.insert(install.begin() + 2, "--user=root");
    ASSERT_EQ(d::Run(install, dir_.path() + "/install.log"), 0)
        << "mariadb-install-db failed:\n" << ReadWholeFile(dir_.path() + "/install.log");
    Start();
    if (::testing::Test::HasFatalFailure()) return;
    std::string sql = "CREATE DATABASE IF NOT EXISTS tarni_test CHARACTER SET utf8mb4;"
                      "CREATE USER IF NOT EXISTS 'tarni_test'@'%' IDENTIFIED BY 'tarni_test_pw';"
                      "CREATE USER IF NOT EXISTS 'tarni_test'@'localhost' IDENTIFIED BY 'tarni_test_pw';"
                      "GRANT ALL ON *.* TO 'tarni_test'@'%';"
                      "GRANT ALL ON *.* TO 'tarni_test'@'localhost';";
    ASSERT_EQ(d::Run({"mariadb", "--no-defaults", "--socket=" + Socket(), "-u" + user, "-e", sql},
                     dir_.path() + "/setup.log"),
              0)
        << "could not create the test database:\n" << ReadWholeFile(dir_.path() + "/setup.log");
  }
  std::string Data() const { return dir_.path() + "/data"; }
  // Temporary tables and files of this server alone: the shared /tmp is
  // used by every other server and test on the machine.
  std::string Tmp() const {
    const std::string t = dir_.path() + "/tmp";
    ::mkdir(t.c_str(), 0700);
    return t;
  }
  std::string Socket() const { return dir_.path() + "/mysqld.sock"; }

  TempDir dir_;
  int port_;
  pid_t pid_ = 0;
};

// Keeps `server` stopped for the life of the object and starts it again at
// the end of the block (also when the block fails an assertion).
class StoreDown {
 public:
  explicit StoreDown(StoppableServer& server) : server_(server) { server_.Stop(); }
  ~StoreDown() { server_.Start(); }
  StoreDown(const StoreDown&) = delete;
  StoreDown& operator=(const StoreDown&) = delete;

 private:
  StoppableServer& server_;
};

}  // namespace tarni::testing
