#pragma once
// Runs a program binary as a test peer: a temporary TARNI_ROOT, a profile
// written under it, standard output and error into one log file, the working
// directory in the temporary folder (so no ./config.ini is read). Header-only.
//
//   tarni::testing::ProgramRunner prog(ZONE_BIN, "tarni3/zone");
//   prog.WriteProfile({{"api", {{"addr", "127.0.0.1:" + std::to_string(prog.port())}}}, ...});
//   prog.Start();
//   ASSERT_TRUE(prog.WaitServing());     // the "http run" line and a connectable port
//   ... talk to prog.Url() ...
//   EXPECT_EQ(prog.Stop(), 0);           // SIGTERM and the exit status
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/testing/free_port.h"
#include "utils/testing/test_env.h"

extern char** environ;

namespace tarni::testing {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The profile as sections of key/value lines.
using Profile = std::map<std::string, std::map<std::string, std::string>>;

class ProgramRunner {
 public:
  // `profile_dir`: where under the root the profile goes ("tarni3/zone").
  ProgramRunner(std::string bin, std::string profile_dir)
      : bin_(std::move(bin)), profile_dir_(std::move(profile_dir)), port_(FreePort()) {}
  ~ProgramRunner() { Stop(); }

  const std::string& root() const { return dir_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string LogPath() const { return dir_.path() + "/out.log"; }
  std::string Log() const { return ReadWholeFile(LogPath()); }

  void WriteProfile(const Profile& p) {
    std::string dir = dir_.path() + "/" + profile_dir_;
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
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    char* argv[] = {bin_.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin_.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Exit status after the program ended by itself (-1 on time-out).
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (pid_ == 0) return exit_;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Waits for the "http run" line and a connectable port; false when the
  // program ended first.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pid_ == 0) return false;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM and the exit status.
  int Stop() {
    if (pid_ == 0) return exit_;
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
  TempDir dir_;
  std::string bin_, profile_dir_;
  int port_;
  pid_t pid_ = 0;
  int exit_ = 0;
};

}  // namespace tarni::testing
