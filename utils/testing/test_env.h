#pragma once
// Test support: the addresses of the real servers that scripts/services.sh
// starts, read from the environment it prints. A test that needs a server
// and does not find its address fails with a clear message.
#include <string>

namespace tarni::testing {

// Value of the environment variable `name`; fails the current test (fatal)
// with a message naming the variable when it is unset or empty.
std::string RequireEnv(const char* name);

// MariaDB of the test services.
struct MysqlEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  // "user:password@tcp(host:port)/database" form used by the programs' [db] sections.
  std::string Dsn() const;
};
MysqlEnv RequireMysql();

// What the mariadb client printed (standard output and error together) and
// its exit status.
struct ClientRun {
  int status = -1;
  std::string output;
};
// The mariadb client on `database` of `env` with the file `script` on its
// standard input, as an operator applies a schema script.
ClientRun RunMariadbClient(const MysqlEnv& env, const std::string& database, const std::string& script);

// "redis://127.0.0.1:PORT/0" of the test Redis.
std::string RequireRedisUrl();

// A fresh, unique name for keys, tables or folders of one test, so tests can
// run in parallel against the same servers: "<prefix>_<pid>_<counter>_<rand>".
std::string UniqueName(const std::string& prefix);

// A temporary directory removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

}  // namespace tarni::testing
