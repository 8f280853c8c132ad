#pragma once
// Runs the transfer binary with a temporary TARNI_ROOT, a fresh database
// (with the manager's tables) and the test Redis.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/store.h"
#include "transfer/models/tables.h"
#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"

extern char** environ;

namespace tarni::transfer::app::testing {

namespace db = utils::db;

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One database with the manager's fixture tables.
class TestDb {
 public:
  TestDb() {
    auto env = tarni::testing::RequireMysql();
    name_ = tarni::testing::UniqueName("tapp");
    auto admin = db::Database::Open("mysql", env.Dsn());
    EXPECT_TRUE(admin.ok());
    admin_ = std::move(*admin);
    EXPECT_TRUE(admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").ok());
    dsn_ = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" + name_ +
           "?parseTime=true";
    auto d = db::Database::Open("mysql", dsn_);
    EXPECT_TRUE(d.ok());
    db_ = std::shared_ptr<db::Database>(std::move(*d));
    std::string text = ReadFile(TARNI_MODELS_FIXTURE_SQL), stmt, line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
      if (line.rfind("--", 0) == 0) continue;
      stmt += line + "\n";
      if (line.find(';') != std::string::npos) {
        auto r = db_->Exec(stmt);
        EXPECT_TRUE(r.ok()) << r.error().message;
        stmt.clear();
      }
    }
  }
  ~TestDb() {
    db_.reset();
    (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }
  const std::string& dsn() const { return dsn_; }
  db::Database& db() { return *db_; }
  std::shared_ptr<db::Database> shared() { return db_; }

 private:
  std::unique_ptr<db::Database> admin_;
  std::shared_ptr<db::Database> db_;
  std::string name_, dsn_;
};

// The profile as sections of key/value lines; Render writes the INI text.
using Profile = std::map<std::string, std::map<std::string, std::string>>;

inline Profile BaseProfile(const std::string& dsn, const std::string& redis_url, int port) {
  return Profile{
      {"log", {{"level", "7"}}},
      {"log.syslog", {{"enable", "false"}}},
      {"global",
       {{"mode", "express"},
        {"zone_auth", "true"},
        {"pkg_expires_check_interval", "300"},
        {"pkg_delete_expires_check_interval", "1800"},
        {"task_expires_check_interval", "60"}}},
      {"redis", {{"url", redis_url}}},
      {"db", {{"driver", "mysql"}, {"source", dsn}, {"utc", "true"}}},
      {"rpc", {{"use_manage_rpc", "false"}, {"manage_url", ""}, {"service_key", "test-service-key"}}},
      {"api", {{"addr", "127.0.0.1:" + std::to_string(port)}}},
      {"cron.reindex_archived_files", {{"enabled", "false"}}},
  };
}

class Program {
 public:
  Program() : port_(FreePort()) {}
  ~Program() { Stop(); }

  const std::string& root() const { return dir_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string LogPath() const { return dir_.path() + "/out.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  void WriteProfile(const Profile& p) {
    std::string dir = dir_.path() + "/tarni3/transfer";
    std::string cmd = "mkdir -p " + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream out(dir + "/profile.ini");
    for (const auto& [sec, keys] : p) {
      out << "[" << sec << "]\n";
      for (const auto& [k, v] : keys) out << k << " = " << v << "\n";
    }
  }

  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TARNI_ROOT=", 0) != 0) env.push_back(*e);
    env.push_back("TARNI_ROOT=" + dir_.path());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());  // no ./config.ini there
    std::string bin = TARNI_TRANSFER_BIN;
    char* argv[] = {bin.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Exit status after the program ended by itself (-1 on time-out).
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits for the "http run" line and a connectable port.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pid_ == 0) return false;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      if (Log().find("http run ") != std::string::npos) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM and the exit status.
  int Stop() {
    if (pid_ == 0) return 0;
    kill(pid_, SIGTERM);
    int rc = WaitExit(std::chrono::seconds(20));
    if (rc == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    return rc;
  }

 private:
  tarni::testing::TempDir dir_;
  int port_;
  pid_t pid_ = 0;
};

}  // namespace tarni::transfer::app::testing
